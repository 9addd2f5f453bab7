/*
 * Shows a GTK window that cannot be closed, with a pulsing bar, while the work runs on a second
 * thread. The main loop here keeps the window drawn, and it ends once the worker, when done,
 * queues a quit. Without GTK, or without a thread, the work runs on this thread.
 */
#include "update/progress_window.h"

#include <gtk/gtk.h>

#include <thread>

#include "runtime/utf8.h"

namespace zelvik::update {

namespace {

// A timeout callback: returning G_SOURCE_CONTINUE keeps it firing every 120 ms until
// g_source_remove drops it after the loop.
gboolean pulse(gpointer bar) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
  return G_SOURCE_CONTINUE;
}

// Runs from the idle queue, so a quit queued before g_main_loop_run starts still ends the loop
// once the loop runs.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_with_progress_window(const std::string& title, const std::string& text,
                              const std::function<void()>& work) {
  if (!gtk_init_check(nullptr, nullptr)) {
    work();
    return;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), utf8_lossy(title).c_str());
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);
  gtk_container_set_border_width(GTK_CONTAINER(window), 18);
  // What it shows lasts as long as the work: a close is not honoured.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  GtkWidget* label = gtk_label_new(utf8_lossy(text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  const guint pulsing = g_timeout_add(120, pulse, bar);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker;
  try {
    worker = std::thread([&work, loop] {
      work();
      g_idle_add(quit, loop);
    });
  } catch (...) {
    // The window is already shown, so the loop still runs briefly after this, just long enough to
    // take the queued quit.
    work();
    g_idle_add(quit, loop);
  }
  g_main_loop_run(loop);
  if (worker.joinable()) worker.join();
  g_source_remove(pulsing);
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration();
  g_main_loop_unref(loop);
}

}  // namespace zelvik::update
