/*
 * Builds the Vietnamese notices shown to the user about an update on trial and its roll-back. Each
 * one is assembled from a RolledBack record's failed and old version names and the trial constants
 * kTrialTries and kTrialGood. The short phrases for how the old version failed are returned on
 * their own, so a caller can pass one back in as both_failed_text's old_failure.
 */
#include "update/trial_texts.h"

#include "update/install_tree.h"

namespace zelvik::update {

namespace {

// "bản X", or `without` when the tree has no VERSION.
std::string version_name(const std::string& version, const std::string& without) {
  // Only the exact string "?" selects the fallback: "1.4" gives "bản 1.4", while "?" returns
  // `without` unchanged.
  return version == "?" ? without : "bản " + version;
}

// Reads both trial constants at each call, so the text follows any change to them.
std::string trial_why() {
  return std::to_string(kTrialTries) +
         " lần mở gần nhất của bản này đều dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây";
}

}  // namespace

std::string trial_failed_text(const RolledBack& back) {
  return "bản " + back.failed_version + " không khởi động được nên Zelvik đã quay lại " +
         version_name(back.old_version, "bản trước") + " (" + trial_why() + ")";
}

std::string kept_failed_text(const RolledBack& back) {
  return "bản " + back.failed_version + " vẫn không khởi động được nên Zelvik đã quay lại " +
         version_name(back.old_version, "bản trước") +
         " (lần mở gần nhất của bản này dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây)";
}

std::string both_failed_text(const RolledBack& back, const std::string& old_failure) {
  // The fallback "bản" is followed by " trước đó", so an unknown old version reads "bản trước đó"
  // and a known one reads "bản 1.4 trước đó".
  return "bản " + back.failed_version + " không khởi động được (" + trial_why() + ") và " +
         version_name(back.old_version, "bản") + " trước đó cũng không khởi động được (" +
         old_failure + ") nên Zelvik giữ lại bản " + back.failed_version;
}

std::string nothing_to_go_back_to_text(const RolledBack& back) {
  return "bản " + back.failed_version + " không khởi động được (" + trial_why() +
         ") nhưng không còn bản trước để quay lại nên Zelvik giữ lại bản " + back.failed_version;
}

std::string could_not_start_phrase() { return "không chạy được"; }

std::string not_up_phrase(std::chrono::seconds bound) {
  return "không mở được cửa sổ trong " + std::to_string(bound.count()) + " giây";
}

std::string ended_phrase(const ProcessEnd& end, bool up) {
  // A nonzero signal takes precedence over the exit code. With no signal, a negative exit_code
  // gives the generic stopped phrase; for example, signal 0 and exit_code 3 give "thoát với mã 3".
  std::string text = end.signal != 0      ? std::string("bị lỗi và tắt đột ngột")
                     : end.exit_code >= 0 ? "thoát với mã " + std::to_string(end.exit_code)
                                          : std::string("đã dừng");
  // `up` adds the proof-time bound, which separates a process that got up but ended early from one
  // that never got up.
  if (up) text += " trước khi chạy được " + std::to_string(kTrialGood.count()) + " giây";
  return text;
}

std::string incomplete_phrase() { return "thư mục của bản này không còn đủ tệp để chạy"; }

std::string write_refused_text(const RolledBack& back, bool runs_old) {
  const std::string lead =
      "Zelvik chưa ghi được vào thư mục cài đặt (ổ đĩa đầy hoặc chỉ cho đọc) nên ";
  // When runs_old is true, the old version is named as running now; otherwise the failed version
  // runs this time and its try is not counted.
  if (runs_old) {
    return lead + "lần mở này chạy " + version_name(back.old_version, "bản trước") + ". Bản " +
           back.failed_version + " sẽ được thử tiếp khi ghi được.";
  }
  return lead + "lần mở này của bản " + back.failed_version +
         " chưa được tính vào lần thử. Bản này sẽ được thử tiếp khi ghi được.";
}

std::string going_back_title(const RolledBack& back) {
  return "Đang mở lại " + version_name(back.old_version, "bản trước");
}

std::string going_back_text(const RolledBack& back) {
  return "Bản " + back.failed_version + " không khởi động được. Zelvik đang mở lại " +
         version_name(back.old_version, "bản trước") + "…";
}

}  // namespace zelvik::update
