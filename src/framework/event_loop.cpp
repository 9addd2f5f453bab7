// The GTK event loop: its start (configured windows, then the setup hook)
// and its end. Work posted to the UI thread and App::exit: ui_thread.cpp.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "framework/native.h"
#include "runtime/log.h"
#include "runtime/own_temp_dir.h"

namespace fw {

// Sets the icon that every window and dialog gets unless it sets its own. A theme icon named in
// the context wins when the current theme has it; otherwise the embedded RGBA pixels become a
// pixbuf. With no pixels, no default icon is set.
static void set_default_window_icon(const AppContext& ctx) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!ctx.icon_name.empty() && theme && gtk_icon_theme_has_icon(theme, ctx.icon_name.c_str())) {
    gtk_window_set_default_icon_name(ctx.icon_name.c_str());
    return;
  }
  const Icon& icon = ctx.default_icon;
  if (icon.rgba.empty()) return;
  // g_bytes_new_static does not copy, so the pixbuf reads ctx.default_icon.rgba in place. Rows are
  // width * 4 bytes: 8 bits per channel, with alpha.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                             icon.height, icon.width * 4);
  gtk_window_set_default_icon(pix);
  g_object_unref(pix);
  g_bytes_unref(bytes);
}

void run(AppHandle app) {
  // Every window and dialog, the About box's logo included, shows the icon.
  set_default_window_icon(app->ctx_);
  struct Start {
    AppHandle app;
  };
  // The configured windows and the setup hook run from the first idle turn of the loop that
  // gtk_main starts below. The Start box keeps the handle alive until the source is removed, and
  // its destroy notify then deletes it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        auto& a = start->app;
        for (const auto& ws : a->ctx_.config.windows) {
          if (!ws.create) continue;
          auto r = a->build_window(WindowBuilder(ws));
          if (!r) {
            std::fprintf(stderr, "error while running the application: %s\n",
                         r.error_text().c_str());
            std::fflush(stderr);
            // _exit skips exit handlers and static destructors, so the temporary folder and the
            // log are dealt with by hand before status 101.
            zelvik::remove_own_temp_dir();
            zelvik::log::flush();
            _exit(101);
          }
        }
        if (a->setup_) {
          // This text stands when the hook throws something that is not a std::exception.
          Result<void> r = Error{"setup hook failed"};
          try {
            r = a->setup_(a);
          } catch (const std::exception& e) {
            r = Error{e.what()};
          } catch (...) {
          }
          if (!r) {
            std::fprintf(stderr, "error while running the application: setup hook failed: %s\n",
                         r.error_text().c_str());
            std::fflush(stderr);
            zelvik::remove_own_temp_dir();
            zelvik::log::flush();
            _exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Start{app}, [](gpointer p) { delete static_cast<Start*>(p); });
  // Returns only once the loop is quit. The process then cleans up and ends with _exit(0), so no
  // destructors run.
  gtk_main();
  zelvik::remove_own_temp_dir();
  zelvik::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace fw
