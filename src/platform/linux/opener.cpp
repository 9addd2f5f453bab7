#include "platform/opener.h"

#include <gio/gio.h>
#include <pthread.h>

#include <memory>
#include <thread>

#include "runtime/own_temp_dir.h"

namespace zelvik::platform {

namespace {

// The thread that talks to the desktop: a GLib main loop on a context of its
// own, so that D-Bus answers and launches are waited for there and never on
// the thread that asked. Made at the first request; it runs until the
// process ends (nothing it holds needs tearing down).
class DesktopThread {
 public:
  static DesktopThread& get() {
    static DesktopThread* thread = new DesktopThread();
    return *thread;
  }

  // Runs `job` on the desktop thread, after the jobs posted before it.
  void post(std::function<void()> job) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run, new std::function<void()>(std::move(job)), drop);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  DesktopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // Jobs attached before the loop runs wait on the context for it.
    std::thread([this] {
      pthread_setname_np(pthread_self(), "zelvik-desktop");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }

  static gboolean run(gpointer data) {
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

  GMainContext* context_;
  GMainLoop* loop_;
};

void tell(const OpenDone& done, Result<void> r) {
  if (!done) return;
  try {
    done(std::move(r));
  } catch (...) {
  }
}

// Desktop thread only. The program started gets the user's own TMPDIR, not
// the folder this process keeps for the web engine (own_temp_dir.h), which
// goes when the shell ends.
Result<void> launch(const std::string& uri) {
  GError* err = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  if (auto tmpdir = user_tmpdir()) {
    g_app_launch_context_setenv(context, "TMPDIR", tmpdir->c_str());
  } else {
    g_app_launch_context_unsetenv(context, "TMPDIR");
  }
  g_app_launch_context_unsetenv(context, kUserTmpdirVariable);
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &err);
  g_object_unref(context);
  if (!launched) {
    std::string text = err ? err->message : "no default handler";
    g_clear_error(&err);
    return Error{text};
  }
  return {};
}

std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// A reveal on its way, on the desktop thread: the bus, then the file
// manager's answer, each step bounded together by `limit`, which cancels
// whatever step is still waiting.
struct Reveal {
  std::string uri;
  std::filesystem::path folder;
  OpenDone done;
  GCancellable* cancel = g_cancellable_new();
  GSource* limit = nullptr;

  ~Reveal() {
    if (limit) {
      g_source_destroy(limit);
      g_source_unref(limit);
    }
    g_object_unref(cancel);
  }
};

// Ends a reveal: shown, or (`shown` false) its folder opened instead.
void finish_reveal(Reveal* r, bool shown) {
  std::unique_ptr<Reveal> owned(r);
  if (shown) {
    tell(r->done, {});
    return;
  }
  std::string folder = file_uri(r->folder);
  tell(r->done, folder.empty() ? Result<void>(Error{"invalid path: " + r->folder.string()})
                               : launch(folder));
}

void shown(GObject* source, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  g_clear_error(&err);
  if (answer) g_variant_unref(answer);
  finish_reveal(static_cast<Reveal*>(data), answer != nullptr);
}

void got_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reveal*>(data);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  g_clear_error(&err);
  if (!bus) {
    finish_reveal(r, false);
    return;
  }
  const gchar* uris[] = {r->uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         static_cast<gint>(kRevealAnswerLimit.count()), r->cancel, shown, r);
  g_object_unref(bus);
}

}  // namespace

void open_url(std::string url, OpenDone done) {
  DesktopThread::get().post(
      [url = std::move(url), done = std::move(done)] { tell(done, launch(url)); });
}

void open_path(std::filesystem::path path, OpenDone done) {
  DesktopThread::get().post([path = std::move(path), done = std::move(done)] {
    std::string uri = file_uri(path);
    tell(done, uri.empty() ? Result<void>(Error{"invalid path: " + path.string()}) : launch(uri));
  });
}

void reveal_in_folder(std::filesystem::path path, OpenDone done) {
  DesktopThread::get().post([path = std::move(path), done = std::move(done)] {
    std::string uri = file_uri(path);
    if (uri.empty()) {
      tell(done, Error{"invalid path: " + path.string()});
      return;
    }
    auto* r = new Reveal{uri, path.parent_path(), done};
    r->limit = g_timeout_source_new(static_cast<guint>(kRevealAnswerLimit.count()));
    g_source_set_callback(
        r->limit,
        +[](gpointer cancel) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(cancel));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(r->cancel), g_object_unref);
    g_source_attach(r->limit, g_main_context_get_thread_default());
    g_bus_get(G_BUS_TYPE_SESSION, r->cancel, got_bus, r);
  });
}

std::filesystem::path downloads_dir() {
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

std::filesystem::path desktop_dir() {
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

}  // namespace zelvik::platform
