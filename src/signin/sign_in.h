// Google sign-in through the system browser: a loopback server on
// 127.0.0.1:47163 receives the browser's redirect to "/callback", answers it
// with a page that sends the browser back to the application, and hands the
// authorization code (or the error) to the web app.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.h"
#include "signin/loopback_server.h"
#include "signin/pending_flow.h"

namespace zelvik::auth {

inline constexpr std::uint16_t kSignInPort = 47163;
// Where the callback pages send the browser back to.
inline constexpr std::string_view kReturnLink = "zeduduzidizezavid://return";

std::string sign_in_bind_address();   // "127.0.0.1:47163"
std::string sign_in_callback_base();  // "http://127.0.0.1:47163"
std::string sign_in_redirect_uri();   // "http://127.0.0.1:47163/callback"

inline constexpr std::chrono::milliseconds kSignInTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::milliseconds kSignInSlice{100};

namespace text {
inline constexpr std::string_view kAuthBusy =
    "auth_busy: Cổng đăng nhập đang được sử dụng. Hãy hoàn tất hoặc huỷ đăng nhập ở profile khác "
    "rồi thử lại.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kSignInPending = "Đang có phiên đăng nhập chờ xử lý.";
inline constexpr std::string_view kSignInUrlRefused =
    "Địa chỉ đăng nhập không hợp lệ: cần địa chỉ https có tham số state.";
// Followed by the URL parser's description and the address's length, e.g.
// "(need more; 100000 ký tự)." for an address that is not a complete URL.
inline constexpr std::string_view kSignInUrlUnreadable =
    "Địa chỉ đăng nhập không hợp lệ: không đọc được thành URL ";
inline constexpr std::string_view kBrowserFailed = "Không mở được trình duyệt: ";
inline constexpr std::string_view kSignInCancelled = "Đã hủy đăng nhập.";
inline constexpr std::string_view kSignInTimedOut = "Hết thời gian chờ đăng nhập (5 phút).";
inline constexpr std::string_view kInvalidLoginLink = "Invalid or expired login link";
inline constexpr std::string_view kLoginCancelled = "Login cancelled";
}  // namespace text

// The outcome of a sign-in wait, and the answer of request_auth_code: a code
// (possibly absent) with no error, or an error with no code.
struct AuthCodeResult {
  std::optional<std::string> code;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const AuthCodeResult& r);

// The page the browser gets for an accepted callback: the success page only
// when the callback brought a code and no error.
std::string sign_in_callback_page(bool success);

// What the sign-in wait does with one callback request.
struct CallbackRefused {};  // answered 400; the wait goes on
struct CallbackUnreadable {
  std::string error;  // the target forms no URL: the wait ends with this error
};
using AuthCallbackVerdict = std::variant<AuthCodeResult, CallbackRefused, CallbackUnreadable>;

// Judges a request target (path and query as the browser sent them): only
// "/callback" whose first `state` equals `expected_state` is accepted, and
// then answers its first `code` and first `error` (the code wiped when an
// error came with it).
AuthCallbackVerdict judge_auth_callback(std::string_view target, std::string_view expected_state);

// Serves the callback server until an accepted callback arrives, the cancel
// flag is raised or `timeout` has passed since the start. Owns the server and
// closes it on return. Only a request to "/callback" whose first `state`
// equals `expected_state` is accepted; every other request is answered 400
// and the wait goes on.
AuthCodeResult wait_for_auth_callback(LoopbackServer server, CancelFlag cancel,
                                      std::string expected_state,
                                      std::chrono::milliseconds timeout = kSignInTimeout);

struct SignInOptions {
  std::string bind_address = sign_in_bind_address();
  std::chrono::milliseconds timeout = kSignInTimeout;
  ServerLimits limits;
};

// request_auth_code with its address and time limit given.
boost::asio::awaitable<Result<nlohmann::ordered_json>> request_auth_code_with(
    std::string sign_in_url, SignInOptions options);

}  // namespace zelvik::auth
