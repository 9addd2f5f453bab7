// The UI thread: work posted to it from any thread (queued on GLib's default
// main context, which the GTK event loop or a headless program's GLib loop
// runs) and the exit.
#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "framework/app.h"
#include "runtime/log.h"
#include "runtime/own_temp_dir.h"

namespace fw {

namespace {

struct UiCall {
  std::function<void()> fn;
};

gboolean ui_trampoline(gpointer data) {
  auto* call = static_cast<UiCall*>(data);
  try {
    call->fn();
  } catch (...) {
    // No exception crosses into the event loop.
  }
  return G_SOURCE_REMOVE;
}

void ui_free(gpointer data) { delete static_cast<UiCall*>(data); }

}  // namespace

// The UI thread is the process's main thread: the shell and the tools start
// GTK and run the event loop there. Ownership of the default main context
// cannot tell: nobody owns it before the loop runs or between two of its
// iterations at start-up. Each thread asks the kernel once (two system calls,
// on every answer of a page call otherwise) and keeps the answer.
bool App::on_ui_thread() {
  thread_local const bool ui = ::gettid() == ::getpid();
  return ui;
}

void App::run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  // Always queued on the default main context, never run here:
  // g_main_context_invoke would run it at once on this thread whenever no
  // thread owns the context (before the loop runs), on the wrong thread and
  // ahead of work the UI thread has still to do. A queued source waits for
  // the loop, however late it starts, and sources of one priority run in the
  // order they were queued.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, ui_trampoline, new UiCall{std::move(fn)}, ui_free);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void App::exit(int code) {
  App::run_on_ui([code] {
    zelvik::remove_own_temp_dir();
    zelvik::log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  });
}

}  // namespace fw
