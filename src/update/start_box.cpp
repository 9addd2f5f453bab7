#include "update/start_box.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/utf8.h"

namespace zelvik::update {

StartDisplay open_start_display() {
  constexpr int kTries = 20;
  constexpr auto kPause = std::chrono::milliseconds(100);
  for (int i = 0; i < kTries; ++i) {
    if (gtk_init_check(nullptr, nullptr)) return StartDisplay::kOpen;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return StartDisplay::kNoneNamed;
    std::this_thread::sleep_for(kPause);
  }
  return StartDisplay::kRefused;
}

bool show_start_box(const std::string& text, const char* title, StartBoxKind kind) {
  std::fprintf(stderr, "Zelvik: %s\n", text.c_str());
  std::fflush(stderr);
  switch (open_start_display()) {
    case StartDisplay::kOpen:
      break;
    case StartDisplay::kNoneNamed:
      // A start without a desktop (a terminal, a service): the text above is
      // all there is to say.
      return false;
    case StartDisplay::kRefused:
      std::fprintf(stderr, "Zelvik: the display cannot be opened; the text above is not shown\n");
      std::fflush(stderr);
      return false;
  }
  // The text may quote outside bytes (a path, a file's content): the toolkit
  // takes only UTF-8.
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                             kind == StartBoxKind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK, "%s", utf8_lossy(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), title);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace zelvik::update
