// The framework's own page operations: the window, application, event, path and
// web-view modules. Every call reaching here has passed the gate; operations
// the framework does not provide (menus, tray icons, images, resources) are
// reported as unknown commands.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "framework/native.h"
#include "runtime/user_dirs.h"

namespace fw {

std::string label_script(const std::string& label) {
  return "window.__ZELVIK__&&window.__ZELVIK__.__setLabel(" + json(label).dump() + ");\n";
}

namespace {

namespace fs = std::filesystem;

std::optional<std::string> opt_text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

GdkWindowState window_state(GtkWindow* w) {
  return static_cast<GdkWindowState>(
      GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), "zelvik-state")));
}

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
              {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"scaleFactor", scale}};
}

fs::path xdg_dir(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  return p ? fs::path(p) : fs::path();
}

// A path under a user folder, or none when that folder is unknown.
fs::path in_folder(const fs::path& base, const fs::path& rest) {
  return base.empty() ? fs::path() : base / rest;
}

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
      {"temp", fs::path(g_get_tmp_dir())},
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
    if (op == "version") return r->resolve(c.version), true;
    if (op == "name") return r->resolve(c.product_name), true;
    if (op == "framework_version") return r->resolve(std::string("1.0.0")), true;
    if (op == "identifier") return r->resolve(c.identifier), true;
    if (op == "bundle_type") return r->resolve(nullptr), true;
    if (op == "supports_multiple_windows") return r->resolve(true), true;
    if (op == "register_listener" || op == "remove_listener") return r->resolve(nullptr), true;
    return false;
  }

  if (module == "path") {
    if (op == "resolve_directory") {
      auto dir = opt_text(args, "directory");
      if (!dir) return r->reject_text("expected `directory` to be a string"), true;
      auto base = base_directory(*this, *dir);
      if (!base) return r->reject_text(base.error_text()), true;
      fs::path p = *base;
      if (auto rel = opt_text(args, "path")) p /= *rel;
      return r->resolve(p.lexically_normal().string()), true;
    }
    if (op == "resolve" || op == "join") {
      auto list = path_list(args);
      if (!list) return r->reject_text(list.error_text()), true;
      fs::path p = op == "resolve" ? fs::current_path() : fs::path();
      for (const auto& x : *list) p /= x;
      return r->resolve(p.lexically_normal().string()), true;
    }
    auto path = opt_text(args, "path");
    if (!path) return r->reject_text("expected `path` to be a string"), true;
    fs::path p(*path);
    if (op == "normalize") return r->resolve(p.lexically_normal().string()), true;
    if (op == "dirname") return r->resolve(p.parent_path().string()), true;
    if (op == "extname") {
      std::string ext = p.extension().string();
      if (ext.empty()) return r->reject_text("the path has no extension"), true;
      return r->resolve(ext.substr(1)), true;
    }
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
    const std::string caller = call.window ? call.window->label() : "";
    if (op == "listen") {
      auto ev = opt_text(args, "event");
      if (!ev || !args.contains("handler") || !args["handler"].is_number_unsigned()) {
        return r->reject_text("expected `event` and `handler`"), true;
      }
      std::lock_guard lock(listeners_mu_);
      Listener l{next_listener_++, *ev, caller, opt_text(args, "target"),
                 args["handler"].get<std::uint64_t>()};
      listeners_.push_back(l);
      return r->resolve(l.id), true;
    }
    if (op == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        return r->reject_text("expected `eventId`"), true;
      }
      auto id = args["eventId"].get<std::uint64_t>();
      std::lock_guard lock(listeners_mu_);
      std::erase_if(listeners_,
                    [&](const Listener& l) { return l.id == id && l.window == caller; });
      return r->resolve(nullptr), true;
    }
    if (op == "emit" || op == "emit_to") {
      auto ev = opt_text(args, "event");
      if (!ev) return r->reject_text("expected `event` to be a string"), true;
      std::optional<std::string> target;
      if (op == "emit_to") target = opt_text(args, "target");
      emit_event(*ev, args.value("payload", json()), target);
      return r->resolve(nullptr), true;
    }
    return false;
  }

  if (module == "webview") {
    if (op == "list") {
      json out = json::array();
      for (const auto& w : windows())
        out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
      return r->resolve(out), true;
    }
    if (op == "toggle_devtools") {
      if (call.window && call.window->webview()) {
        WebKitWebInspector* insp = webkit_web_view_get_inspector(call.window->webview());
        if (insp) webkit_web_inspector_show(insp);
      }
      return r->resolve(nullptr), true;
    }
    if (op == "position" || op == "size") {
      std::shared_ptr<Window> w = call.window;
      if (auto l = opt_text(args, "label")) w = get_window(*l);
      if (!w || !w->webview()) return r->reject_text("webview not found"), true;
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w->webview()), &a);
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->webview()));
      if (op == "position") return r->resolve(json{{"x", a.x * scale}, {"y", a.y * scale}}), true;
      return r->resolve(json{{"width", a.width * scale}, {"height", a.height * scale}}), true;
    }
    return false;
  }

  if (module != "window") return false;

  if (op == "list") {
    json out = json::array();
    for (const auto& w : windows()) out.push_back(w->label());
    return r->resolve(out), true;
  }
  if (op == "monitors") {
    json out = json::array();
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    }
    return r->resolve(out), true;
  }
  if (op == "primary_monitor") {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return r->resolve(monitor_json(m)), true;
  }
  if (op == "cursor_position") {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    return r->resolve(json{{"x", x}, {"y", y}}), true;
  }
  if (op == "monitor_at_point") {
    GdkDisplay* d = gdk_display_get_default();
    int x = args.value("x", 0), y = args.value("y", 0);
    return r->resolve(monitor_json(d ? gdk_display_get_monitor_at_point(d, x, y) : nullptr)), true;
  }

  std::shared_ptr<Window> w = call.window;
  if (auto l = opt_text(args, "label")) w = get_window(*l);
  if (!w || !w->gtk_window()) return r->reject_text("window not found"), true;
  GtkWindow* gw = w->gtk_window();
  GdkWindowState st = window_state(gw);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));

  if (op == "scale_factor") return r->resolve(static_cast<double>(scale)), true;
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return r->resolve(json{{"x", x * scale}, {"y", y * scale}}), true;
  }
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return r->resolve(json{{"width", width * scale}, {"height", height * scale}}), true;
  }
  if (op == "is_fullscreen") return r->resolve((st & GDK_WINDOW_STATE_FULLSCREEN) != 0), true;
  if (op == "is_minimized") return r->resolve((st & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
  if (op == "is_maximized") return r->resolve((st & GDK_WINDOW_STATE_MAXIMIZED) != 0), true;
  if (op == "is_focused") return r->resolve(gtk_window_is_active(gw) != FALSE), true;
  if (op == "is_decorated") return r->resolve(gtk_window_get_decorated(gw) != FALSE), true;
  if (op == "is_resizable") return r->resolve(gtk_window_get_resizable(gw) != FALSE), true;
  if (op == "is_maximizable") return r->resolve(gtk_window_get_resizable(gw) != FALSE), true;
  if (op == "is_minimizable") return r->resolve(true), true;
  if (op == "is_closable") return r->resolve(gtk_window_get_deletable(gw) != FALSE), true;
  if (op == "is_visible") return r->resolve(gtk_widget_get_visible(GTK_WIDGET(gw)) != FALSE), true;
  if (op == "is_enabled")
    return r->resolve(gtk_widget_get_sensitive(GTK_WIDGET(gw)) != FALSE), true;
  if (op == "is_always_on_top") return r->resolve((st & GDK_WINDOW_STATE_ABOVE) != 0), true;
  if (op == "title") return r->resolve(w->title()), true;
  if (op == "current_monitor") {
    GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(gw));
    GdkDisplay* d = gdk_display_get_default();
    return r->resolve(
               monitor_json(gdkw && d ? gdk_display_get_monitor_at_window(d, gdkw) : nullptr)),
           true;
  }
  if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return r->resolve(dark ? "dark" : "light"), true;
  }
  if (op == "activity_name" || op == "scene_identifier") {
    return r->reject_text("not supported on this platform"), true;
  }
  if (op == "toggle_maximize_internal") {
    if (!gtk_window_get_resizable(gw)) return r->resolve(nullptr), true;
    if (st & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
    return r->resolve(nullptr), true;
  }
  if (op == "center") {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(gw));
    GdkMonitor* m = d && gdkw ? gdk_display_get_monitor_at_window(d, gdkw) : nullptr;
    if (m) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      gtk_window_move(gw, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    }
    return r->resolve(nullptr), true;
  }
  if (op == "maximize") return gtk_window_maximize(gw), r->resolve(nullptr), true;
  if (op == "unmaximize") return gtk_window_unmaximize(gw), r->resolve(nullptr), true;
  if (op == "set_fullscreen") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean())
      return r->reject_text("expected `value` to be a boolean"), true;
    if (it->get<bool>()) {
      gtk_window_fullscreen(gw);
    } else {
      gtk_window_unfullscreen(gw);
    }
    return r->resolve(nullptr), true;
  }
  if (op == "set_size") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_object() || !(*it)["width"].is_number() ||
        !(*it)["height"].is_number()) {
      return r->reject_text("expected `value` to be a size"), true;
    }
    double width = (*it)["width"].get<double>(), height = (*it)["height"].get<double>();
    if (it->value("type", std::string("Logical")) == "Physical") {
      width /= scale;
      height /= scale;
    }
    if (width < 1 || height < 1) return r->reject_text("the size must be positive"), true;
    gtk_window_resize(gw, static_cast<int>(width), static_cast<int>(height));
    return r->resolve(nullptr), true;
  }
  return false;
}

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
  for (const auto& l : matches) {
    auto w = get_window(l.window);
    if (!w) continue;
    json ev = {{"event", event}, {"id", l.id}, {"payload", payload}};
    (void)w->eval("window.__ZELVIK__&&window.__ZELVIK__.event.__dispatch(" +
                  std::to_string(l.handler) + "," + ev.dump() + ");");
  }
}

}  // namespace fw
