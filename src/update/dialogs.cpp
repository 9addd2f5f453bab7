#include "update/dialogs.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtk/gtk.h>

#include "framework/app.h"
#include "runtime/utf8.h"
#include "update/async_steps.h"
#include "update/failed_version.h"

namespace zelvik::update {

namespace {

struct Box {
  std::string title;
  std::string text;
  GtkButtonsType buttons;
};

// Shows the box on the UI thread; `deliver` gets the response once it closes.
void open_box(const Box& box, Deliver<int> deliver) {
  fw::App::run_on_ui([box, deliver] {
    // An error text may quote outside bytes (the feed's answer as a parser
    // saw it): the toolkit takes only UTF-8.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               box.buttons, "%s", utf8_lossy(box.text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The deliver function lives until the box answers; the box answers once.
    auto* held = new Deliver<int>(deliver);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<Deliver<int>*>(data);
          Deliver<int> once = std::move(*fn);
          *fn = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (once) once(response);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<Deliver<int>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

asio::awaitable<int> await_box(Box box) {
  auto start = std::make_shared<std::function<void(Deliver<int>)>>(
      [box](Deliver<int> deliver) { open_box(box, std::move(deliver)); });
  auto answer = await_answer<int>(start);
  co_return co_await std::move(answer);
}

}  // namespace

std::string install_question_text(const std::string& version, bool failed_before) {
  std::string text = "Bản " + version +
                     " đã tải xong và xác minh chữ ký.\n\nHãy lưu công việc đang làm. Cài bản mới "
                     "và khởi động lại Zelvik ngay?\nChọn No để tiếp tục làm việc; cài sau từ Data "
                     "→ Kiểm tra cập nhật.";
  if (failed_before) text += "\n\n" + std::string(kFailedBeforeNote);
  return text;
}

asio::awaitable<void> show_update_message(std::string text) {
  auto answer = await_box(Box{"Cập nhật Zelvik App", std::move(text), GTK_BUTTONS_OK});
  co_await std::move(answer);
}

asio::awaitable<bool> ask_install_question(std::string version, bool failed_before) {
  auto answer = await_box(Box{"Zelvik App có phiên bản mới",
                              install_question_text(version, failed_before), GTK_BUTTONS_YES_NO});
  const int response = co_await std::move(answer);
  co_return response == GTK_RESPONSE_YES;
}

}  // namespace zelvik::update
