// The Drive picker: a picker page served from the web is opened in the system
// browser with a one-time `picker_state`, and a loopback server on
// 127.0.0.1:47164 waits for the page to send the outcome to "/callback".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view_base.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.h"
#include "signin/loopback_server.h"
#include "signin/pending_flow.h"

namespace zelvik::drive_picker {

inline constexpr std::uint16_t kPickerPort = 47164;
inline constexpr std::chrono::milliseconds kPickerTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kPickerSlice{50};
inline constexpr std::string_view kPickerPath = "/drive_picker.html";

std::string picker_bind_address();  // "127.0.0.1:47164"

namespace text {
inline constexpr std::string_view kUrlInvalid = "Địa chỉ Picker không hợp lệ.";
inline constexpr std::string_view kUrlUnsupported = "Địa chỉ Picker không được hỗ trợ.";
inline constexpr std::string_view kInternal = "Không khởi tạo được phiên chọn file.";
inline constexpr std::string_view kSessionBusy =
    "Đang có phiên chọn file khác. Hãy hoàn tất hoặc huỷ phiên đó rồi thử lại.";
inline constexpr std::string_view kPortBusy =
    "Cổng chọn file đang được dùng ở một profile khác. Hãy hoàn tất hoặc huỷ phiên đó rồi thử lại.";
inline constexpr std::string_view kBrowserFailed = "Không mở được trình duyệt chọn file.";
inline constexpr std::string_view kTimedOut = "Hết thời gian chờ chọn file (5 phút).";
inline constexpr std::string_view kBadCallback = "Callback chọn file không hợp lệ.";
inline constexpr std::string_view kInvalidSession = "Phiên chọn file không hợp lệ hoặc đã hết hạn.";
inline constexpr std::string_view kCancelFailed = "Không huỷ được phiên chọn file.";
}  // namespace text

namespace code {
inline constexpr std::string_view kUrlInvalid = "picker_url_invalid";
inline constexpr std::string_view kInternal = "picker_internal";
inline constexpr std::string_view kBusy = "picker_busy";
inline constexpr std::string_view kBrowserFailed = "picker_browser_failed";
inline constexpr std::string_view kWaitFailed = "picker_wait_failed";
}  // namespace code

struct PickerResult {
  std::optional<std::string> selected_ids;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
};

nlohmann::ordered_json to_json(const PickerResult& r);

struct PickerError {
  std::string message;
  std::string code;
};

struct PickerSession {
  std::string nonce;  // 64 lowercase hex characters
  auth::LoopbackServer server;
  auth::PickerSessionGuard guard;
  auth::CancelFlag flag;
  std::string opened_url;  // what the browser was given
};

struct PickerOptions {
  std::string bind_address = picker_bind_address();
  std::chrono::milliseconds timeout = kPickerTimeout;
  // Hosts the picker page may be served from (no port): the web app's host
  // and the drive-picker site's host.
  std::vector<std::string> allowed_hosts = default_picker_hosts();
  auth::ServerLimits limits;

  static std::vector<std::string> default_picker_hosts();
};

// The page the browser gets for a valid callback.
std::string picker_callback_page();

// The picker address with every `picker_state` pair dropped and
// `picker_state=<nonce>` appended, the other pairs kept in order and
// re-encoded as a form; the fragment stays.
std::string with_picker_state(const boost::urls::url_view_base& url, std::string_view nonce);

// Checks the address, claims the picker slot, binds the callback server,
// draws the nonce and opens the page in the browser.
std::variant<PickerSession, PickerError> start_drive_picker(std::string_view picker_url,
                                                            const PickerOptions& options);

// What the picker wait does with one callback request: the outcome it ends
// with, a refusal (answered 400; the wait goes on), or an unreadable target
// (the wait ends with text::kBadCallback).
struct PickerCallbackRefused {};
struct PickerCallbackUnreadable {};
using PickerCallbackVerdict =
    std::variant<PickerResult, PickerCallbackRefused, PickerCallbackUnreadable>;

// Judges a request: a GET of "/callback" with exactly one `picker_state`
// equal to `nonce` and exactly one `cancelled`, either "true", or "false"
// with exactly one non-empty `selected_ids`.
PickerCallbackVerdict judge_picker_callback(std::string_view method, std::string_view target,
                                            std::string_view nonce);

// Serves the callback server until a valid callback arrives, the cancel flag
// is raised or `timeout` has passed. Owns the server and closes it on return.
// The error is a text for `picker_wait_failed`.
std::variant<PickerResult, std::string> wait_for_picker_callback(
    auth::LoopbackServer server, std::string nonce, auth::CancelFlag cancel,
    std::chrono::milliseconds timeout = kPickerTimeout);

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_drive_picker_with(
    std::string picker_url, PickerOptions options);

}  // namespace zelvik::drive_picker
