// The page API's window and web-view operations on GTK windows and WebKit
// views (the windowed part of the framework's own operations; the lists and
// the other modules: builtin_ops.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/native.h"

namespace fw {

// Builds a one-line script that calls the page's __setLabel only if the global object exists. The
// label goes through a JSON dump, so quotes are escaped: the label main becomes
// __setLabel("main").
std::string label_script(const std::string& label) {
  return "window.__ZELVIK__&&window.__ZELVIK__.__setLabel(" + json(label).dump() + ");\n";
}

namespace {

// Returns a value only when args is an object and the key holds a string. Any other type counts as
// absent, so the caller falls back to the calling window.
std::optional<std::string> opt_text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads the state flags stored on the GTK window as object data. If none were stored, the lookup
// yields null, which becomes 0, so every flag reads as clear.
GdkWindowState window_state(GtkWindow* w) {
  return static_cast<GdkWindowState>(
      GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), "zelvik-state")));
}

// GDK gives geometry in logical pixels, which is multiplied by the monitor's scale to report
// device pixels. For example, a 1920×1080 monitor at scale 2 reports 3840×2160. A null monitor
// yields JSON null.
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

}  // namespace

// The return value is dropped; the outcome arrives through `done`.
void App::Native::run_scripts(Window& window, ScriptTarget target,
                              std::vector<zelvik::SecretString> scripts, ScriptsDone done) {
  (void)window.run_scripts(std::move(target), std::move(scripts), std::move(done));
}

// Returns true when it answered the call and false when the module or op is not one of its own, so
// the caller can try other handlers. Each answered branch uses the comma operator to resolve or
// reject and then return true. Display-wide queries need no window; the rest act on the window
// named by "label", or on the calling window when no label is given.
bool App::Native::window_op(App& app, const CommandCall& call, const std::string& module,
                            const std::string& op) {
  const auto& r = call.responder;
  const json& args = call.args;
  if (module == "webview") {
    if (op == "toggle_devtools") {
      // Only shows the inspector, and resolves with null even when there is no window or webview.
      if (call.window && call.window->webview()) {
        WebKitWebInspector* insp = webkit_web_view_get_inspector(call.window->webview());
        if (insp) webkit_web_inspector_show(insp);
      }
      return r->resolve(nullptr), true;
    }
    if (op == "position" || op == "size") {
      std::shared_ptr<Window> w = call.window;
      if (auto l = opt_text(args, "label")) w = app.get_window(*l);
      if (!w || !w->webview()) return r->reject_text("webview not found"), true;
      GtkAllocation a;
      // The allocation is relative to the webview's parent, not the screen, and is scaled like the
      // monitor values.
      gtk_widget_get_allocation(GTK_WIDGET(w->webview()), &a);
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->webview()));
      if (op == "position") return r->resolve(json{{"x", a.x * scale}, {"y", a.y * scale}}), true;
      return r->resolve(json{{"width", a.width * scale}, {"height", a.height * scale}}), true;
    }
    return false;
  }

  if (module != "window") return false;

  if (op == "monitors") {
    json out = json::array();
    GdkDisplay* d = gdk_display_get_default();
    // The monitor count is read again on each pass. With no display the result is an empty array.
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    }
    return r->resolve(out), true;
  }
  if (op == "primary_monitor") {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    // Falls back to the first monitor when none is marked primary, and to null when there are
    // none.
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return r->resolve(monitor_json(m)), true;
  }
  if (op == "cursor_position") {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Screen coordinates of the default pointer, not multiplied by scale. With no pointer the
    // answer is (0, 0).
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    return r->resolve(json{{"x", x}, {"y", y}}), true;
  }
  if (op == "monitor_at_point") {
    GdkDisplay* d = gdk_display_get_default();
    // A missing x or y is read as 0.
    int x = args.value("x", 0), y = args.value("y", 0);
    return r->resolve(monitor_json(d ? gdk_display_get_monitor_at_point(d, x, y) : nullptr)), true;
  }

  std::shared_ptr<Window> w = call.window;
  if (auto l = opt_text(args, "label")) w = app.get_window(*l);
  if (!w || !w->gtk_window()) return r->reject_text("window not found"), true;
  GtkWindow* gw = w->gtk_window();
  // The state comes from the stored object data, not from a fresh query to GDK.
  GdkWindowState st = window_state(gw);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));

  if (op == "scale_factor") return r->resolve(static_cast<double>(scale)), true;
  // Both variants answer with the same value: GTK's window position times scale, so (100, 50) at
  // scale 2 becomes (200, 100).
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return r->resolve(json{{"x", x * scale}, {"y", y * scale}}), true;
  }
  // Both variants answer with gtk_window_get_size times scale.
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
  // Maximizable follows the resizable flag, and minimizable is always reported as true.
  if (op == "is_maximizable") return r->resolve(gtk_window_get_resizable(gw) != FALSE), true;
  if (op == "is_minimizable") return r->resolve(true), true;
  if (op == "is_closable") return r->resolve(gtk_window_get_deletable(gw) != FALSE), true;
  if (op == "is_visible") return r->resolve(gtk_widget_get_visible(GTK_WIDGET(gw)) != FALSE), true;
  if (op == "is_enabled")
    return r->resolve(gtk_widget_get_sensitive(GTK_WIDGET(gw)) != FALSE), true;
  if (op == "is_always_on_top") return r->resolve((st & GDK_WINDOW_STATE_ABOVE) != 0), true;
  if (op == "title") return r->resolve(w->title()), true;
  if (op == "current_monitor") {
    // Before the window is realized there is no GdkWindow, so the answer is null.
    GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(gw));
    GdkDisplay* d = gdk_display_get_default();
    return r->resolve(
               monitor_json(gdkw && d ? gdk_display_get_monitor_at_window(d, gdkw) : nullptr)),
           true;
  }
  if (op == "theme") {
    gboolean dark = FALSE;
    // Reads the application-wide GTK setting, so every window reports the same theme.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return r->resolve(dark ? "dark" : "light"), true;
  }
  if (op == "activity_name" || op == "scene_identifier") {
    return r->reject_text("not supported on this platform"), true;
  }
  if (op == "toggle_maximize_internal") {
    // A non-resizable window is left unchanged, but the call still resolves.
    if (!gtk_window_get_resizable(gw)) return r->resolve(nullptr), true;
    if (st & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
    return r->resolve(nullptr), true;
  }
  // Centers the window in its monitor's work area. For example, a work area at x = 0 with width
  // 1920 and a window 800 wide gives x = 560. With no monitor, nothing moves, but the call still
  // resolves.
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
    // Anything other than a JSON boolean, including a missing value, is rejected.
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
    // Sizes are logical unless "type" is "Physical", in which case they are divided by the scale:
    // 1600×1200 at scale 2 becomes 800×600.
    if (it->value("type", std::string("Logical")) == "Physical") {
      width /= scale;
      height /= scale;
    }
    // The check runs after conversion, so a Physical width of 1 at scale 2 (0.5) is rejected.
    if (width < 1 || height < 1) return r->reject_text("the size must be positive"), true;
    // The cast truncates, so 800.7 becomes 800.
    gtk_window_resize(gw, static_cast<int>(width), static_cast<int>(height));
    return r->resolve(nullptr), true;
  }
  // Unknown window ops fall through to the caller.
  return false;
}

}  // namespace fw
