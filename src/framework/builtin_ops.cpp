// The framework's own page operations: the application, event and path
// modules here, the window and web-view modules in window_ops.cpp (GTK and
// WebKit) or, in an application without its windowed part, answered as in a
// process without windows and without a display. Every call reaching here has
// passed the gate; operations the framework does not provide (menus, tray
// icons, images, resources) are reported as unknown commands.
#include <glib.h>

#include <filesystem>

#include "framework/app.h"
#include "runtime/log.h"
#include "runtime/own_temp_dir.h"
#include "runtime/user_dirs.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

// Only a string member counts: non-object arguments, a missing key and a value of another type all
// give none, so a call with `{"path": 3}` is refused just like one without `path`.
std::optional<std::string> opt_text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty path stands for a folder GLib does not know, and base_directory refuses it by name.
fs::path xdg_dir(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  return p ? fs::path(p) : fs::path();
}

// A path under a user folder, or none when that folder is unknown.
fs::path in_folder(const fs::path& base, const fs::path& rest) {
  return base.empty() ? fs::path() : base / rest;
}

// The whole table is built again on each call. A name that is missing and a name whose folder came
// out empty get the same "unknown path" refusal. With identifier `demo` and a data folder of
// `/home/u/.local/share`, `appData` and `appLocalData` are both `/home/u/.local/share/demo`, and
// `appLog` is the state folder joined with `demo/logs`.
Result<fs::path> base_directory(const App& app, const std::string& name) {
  const std::string& id = app.context().config.identifier;
  auto home = fs::path(g_get_home_dir());
  auto data = zelvik::user_data_dir().value_or(fs::path());
  auto config = fs::path(g_get_user_config_dir());
  auto cache = zelvik::user_cache_dir().value_or(fs::path());
  auto state = zelvik::user_state_dir().value_or(fs::path());
  std::map<std::string, fs::path> dirs = {
      {"home", home},
      {"data", data},
      {"localData", data},
      {"config", config},
      {"cache", cache},
      {"temp", zelvik::user_temp_dir()},
      {"desktop", xdg_dir(G_USER_DIRECTORY_DESKTOP)},
      {"document", xdg_dir(G_USER_DIRECTORY_DOCUMENTS)},
      {"download", xdg_dir(G_USER_DIRECTORY_DOWNLOAD)},
      {"picture", xdg_dir(G_USER_DIRECTORY_PICTURES)},
      {"audio", xdg_dir(G_USER_DIRECTORY_MUSIC)},
      {"video", xdg_dir(G_USER_DIRECTORY_VIDEOS)},
      {"public", xdg_dir(G_USER_DIRECTORY_PUBLIC_SHARE)},
      {"template", xdg_dir(G_USER_DIRECTORY_TEMPLATES)},
      {"appData", in_folder(data, id)},
      {"appLocalData", in_folder(data, id)},
      {"appConfig", config / id},
      {"appCache", in_folder(cache, id)},
      {"appLog", in_folder(state, fs::path(id) / "logs")},
  };
  auto it = dirs.find(name);
  if (it == dirs.end() || it->second.empty()) return Error{"unknown path: " + name};
  return it->second;
}

// A single non-string element refuses the whole list. An empty array is accepted and gives an
// empty list.
Result<std::vector<std::string>> path_list(const json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array())
    return Error{"expected `paths` to be an array of strings"};
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return Error{"expected `paths` to be an array of strings"};
    out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace

// The name is split at its first dot, so `path.resolve` gives module `path` and op `resolve`,
// while `a.b.c` gives module `a` and op `b.c`. True means the call has been answered, whether
// resolved or rejected. False leaves it to be reported as an unknown command.
bool App::builtin_op(const CommandCall& call) {
  const std::string& name = call.name;
  auto dot = name.find('.');
  if (dot == std::string::npos) return false;
  const std::string module = name.substr(0, dot);
  const std::string op = name.substr(dot + 1);
  const auto& r = call.responder;
  const json& args = call.args;

  if (module == "app") {
    const auto& c = ctx_.config;
    // `return r->resolve(x), true;` answers the page first, then returns true through the comma
    // operator.
    if (op == "version") return r->resolve(c.version), true;
    if (op == "name") return r->resolve(c.product_name), true;
    if (op == "framework_version") return r->resolve(std::string("1.0.0")), true;
    if (op == "identifier") return r->resolve(c.identifier), true;
    if (op == "bundle_type") return r->resolve(nullptr), true;
    if (op == "supports_multiple_windows") return r->resolve(true), true;
    // Listener registration at the application level keeps no state: it is simply acknowledged
    // with null.
    if (op == "register_listener" || op == "remove_listener") return r->resolve(nullptr), true;
    return false;
  }

  if (module == "path") {
    // The optional `path` is joined to the folder before normalizing. For `home` at `/home/u` with
    // path `a/../b`, the answer is `/home/u/b`.
    if (op == "resolve_directory") {
      auto dir = opt_text(args, "directory");
      if (!dir) return r->reject_text("expected `directory` to be a string"), true;
      auto base = base_directory(*this, *dir);
      if (!base) return r->reject_text(base.error_text()), true;
      fs::path p = *base;
      if (auto rel = opt_text(args, "path")) p /= *rel;
      return r->resolve(p.lexically_normal().string()), true;
    }
    // `resolve` starts from the process's working directory and `join` from an empty path. `join`
    // of `["a", "b/../c"]` gives `a/c`, and `resolve` of an empty list gives the working directory
    // itself.
    if (op == "resolve" || op == "join") {
      auto list = path_list(args);
      if (!list) return r->reject_text(list.error_text()), true;
      fs::path p = op == "resolve" ? fs::current_path() : fs::path();
      for (const auto& x : *list) p /= x;
      return r->resolve(p.lexically_normal().string()), true;
    }
    // The remaining ops all need `path`, and it is checked before the op name. An unknown op
    // without `path` is therefore rejected here, while the same op with `path` falls through to
    // unknown.
    auto path = opt_text(args, "path");
    if (!path) return r->reject_text("expected `path` to be a string"), true;
    fs::path p(*path);
    if (op == "normalize") return r->resolve(p.lexically_normal().string()), true;
    if (op == "dirname") return r->resolve(p.parent_path().string()), true;
    // `archive.tar.gz` answers `gz`. A name without an extension, including a dotfile such as
    // `.bashrc`, is rejected.
    if (op == "extname") {
      std::string ext = p.extension().string();
      if (ext.empty()) return r->reject_text("the path has no extension"), true;
      return r->resolve(ext.substr(1)), true;
    }
    // The suffix is removed only when it matches exactly. For `report.txt`, an ext of `.txt` gives
    // `report`, `txt` gives `report.`, and `zip` leaves the name unchanged.
    if (op == "basename") {
      std::string base = p.filename().string();
      if (auto ext = opt_text(args, "ext");
          ext && base.size() >= ext->size() &&
          base.compare(base.size() - ext->size(), ext->size(), *ext) == 0) {
        base.resize(base.size() - ext->size());
      }
      return r->resolve(base), true;
    }
    if (op == "is_absolute") return r->resolve(p.is_absolute()), true;
    return false;
  }

  if (module == "event") {
    // A call that carries no window is recorded under an empty label.
    const std::string caller = call.window ? call.window->label() : "";
    // Each listener keeps its window, frame and document, so that emit_event later reaches only
    // that document. Ids come from next_listener_, which is read and advanced under listeners_mu_.
    if (op == "listen") {
      auto ev = opt_text(args, "event");
      if (!ev || !args.contains("handler") || !args["handler"].is_number_unsigned()) {
        return r->reject_text("expected `event` and `handler`"), true;
      }
      std::lock_guard lock(listeners_mu_);
      Listener l{next_listener_++,
                 *ev,
                 caller,
                 opt_text(args, "target"),
                 args["handler"].get<std::uint64_t>(),
                 call.frame_id,
                 call.document};
      listeners_.push_back(l);
      return r->resolve(l.id), true;
    }
    if (op == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        return r->reject_text("expected `eventId`"), true;
      }
      auto id = args["eventId"].get<std::uint64_t>();
      std::lock_guard lock(listeners_mu_);
      // A listener is removed only when its id, window and document all match. An unknown id, or
      // one belonging to another document, still resolves null and leaves the list as it was.
      std::erase_if(listeners_, [&](const Listener& l) {
        return l.id == id && l.window == caller && l.document == call.document;
      });
      return r->resolve(nullptr), true;
    }
    if (op == "emit" || op == "emit_to") {
      auto ev = opt_text(args, "event");
      if (!ev) return r->reject_text("expected `event` to be a string"), true;
      std::optional<std::string> target;
      // If `emit_to` has no string `target`, the target stays none and the event goes to every
      // window's listeners. A missing `payload` is sent as null.
      if (op == "emit_to") target = opt_text(args, "target");
      emit_event(*ev, args.value("payload", json()), target);
      return r->resolve(nullptr), true;
    }
    return false;
  }

  if (module != "window" && module != "webview") return false;
  // `list` is answered the same way with or without windows. Each webview entry gives the window's
  // own label in both of its fields.
  if (op == "list") {
    json out = json::array();
    for (const auto& w : windows()) {
      if (module == "window") {
        out.push_back(w->label());
      } else {
        out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      }
    }
    return r->resolve(out), true;
  }
  // An app with a native part hands the remaining ops to the GTK and WebKit code. Otherwise they
  // are answered as in a process without a display.
  if (native_) return native_->window_op(*this, call, module, op);
  return headless_window_op(call, module, op);
}

// Every window op gets an answer here, with `window not found` for anything other than the monitor
// and cursor queries. Only webview ops can return false and so be reported as unknown.
bool App::headless_window_op(const CommandCall& call, const std::string& module,
                             const std::string& op) {
  const auto& r = call.responder;
  if (module == "webview") {
    if (op == "toggle_devtools") return r->resolve(nullptr), true;
    if (op == "position" || op == "size") return r->reject_text("webview not found"), true;
    return false;
  }
  if (op == "monitors") return r->resolve(json::array()), true;
  if (op == "primary_monitor" || op == "monitor_at_point") return r->resolve(nullptr), true;
  if (op == "cursor_position") return r->resolve(json{{"x", 0}, {"y", 0}}), true;
  return r->reject_text("window not found"), true;
}

// Matching listeners are copied under the lock, and the lock is released before any script runs.
// This lets a result callback call drop_listener, which takes the same lock.
void App::emit_event(const std::string& event, const json& payload,
                     const std::optional<std::string>& target) {
  std::vector<Listener> matches;
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      if (target && l.window != *target) continue;
      matches.push_back(l);
    }
  }
  std::weak_ptr<App> weak = weak_from_this();
  for (const auto& l : matches) {
    auto w = get_window(l.window);
    // A listener whose window is gone, or any listener in an app without its native part, is
    // skipped but kept in the list.
    if (!w || !native_) continue;
    json ev = {{"event", event}, {"id", l.id}, {"payload", payload}};
    // Delivered to the listening document only, and there through the
    // framework's own dispatcher.
    ScriptTarget to;
    to.main_frame = false;
    to.frame_id = l.frame_id;
    to.document = l.document;
    std::vector<zelvik::SecretString> script;
    // The `window.__ZELVIK__&&` guard turns the script into a no-op on a page without the
    // dispatcher. Dumping with `replace` turns invalid UTF-8 in the payload into replacement
    // characters instead of throwing.
    script.emplace_back("window.__ZELVIK__&&window.__ZELVIK__.event.__dispatch(" +
                        std::to_string(l.handler) + "," +
                        ev.dump(-1, ' ', false, json::error_handler_t::replace) + ");");
    native_->run_scripts(
        *w, std::move(to), std::move(script), [weak, id = l.id](std::vector<ScriptResult> results) {
          auto app = weak.lock();
          if (app && !results.empty() && results.front().outcome == ScriptOutcome::Refused) {
            // Its document is gone, though its window's main frame has not
            // committed another (a frame of the page moved on).
            zelvik::log::debug(
                "zelvik_native_shell_lib::framework::event",
                "event listener " + std::to_string(id) + " dropped: its document is gone");
            app->drop_listener(id);
          }
        });
  }
}

// The listener is removed by id alone, whatever its window or document.
void App::drop_listener(std::uint64_t id) {
  std::lock_guard lock(listeners_mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

}  // namespace fw
