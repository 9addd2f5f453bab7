// The update's message boxes: GTK message dialogs with an information icon
// and no owner window, shown on the UI thread and awaited by the update task,
// so that the shell keeps working while one is open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace zelvik::update {

// Title "Cập nhật Zelvik App", the text, one OK button; done when closed.
boost::asio::awaitable<void> show_update_message(std::string text);

// Title "Zelvik App có phiên bản mới", Yes and No; true only for Yes.
boost::asio::awaitable<bool> ask_install_question(std::string version, bool failed_before = false);

// The question's text for a version; for one that failed to start here
// before, followed by a note that says so.
std::string install_question_text(const std::string& version, bool failed_before = false);

}  // namespace zelvik::update
