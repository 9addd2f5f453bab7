#include "signin/sign_in.h"

#include <memory>
#include <variant>

#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "signin/browser_open.h"
#include "signin/form_url.h"

namespace zelvik::auth {

std::string sign_in_bind_address() { return "127.0.0.1:" + std::to_string(kSignInPort); }
std::string sign_in_callback_base() { return "http://127.0.0.1:" + std::to_string(kSignInPort); }
std::string sign_in_redirect_uri() { return sign_in_callback_base() + "/callback"; }

nlohmann::ordered_json to_json(const AuthCodeResult& r) {
  nlohmann::ordered_json j;
  j["code"] = r.code ? nlohmann::ordered_json(*r.code) : nlohmann::ordered_json(nullptr);
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string sign_in_callback_page(bool success) {
  std::string_view title = success ? "Đăng nhập thành công" : "Đăng nhập thất bại hoặc đã huỷ";
  std::string_view message =
      success ? "Đang quay lại ứng dụng..."
              : "Đang quay lại ứng dụng... Bạn có thể thử đăng nhập lại trong ứng dụng.";
  std::string page;
  page += "<html><body style=\"font-family:sans-serif;text-align:center;padding-top:80px\"><h2>";
  page += title;
  page += "</h2><p>";
  page += message;
  page += "</p><p><a href=\"";
  page += kReturnLink;
  page +=
      "\" style=\"display:inline-block;margin-top:16px;padding:12px "
      "24px;background:#00979E;color:white;border-radius:8px;text-decoration:none\">Quay lại ứng "
      "dụng</a></p><script>window.location.href=\"";
  page += kReturnLink;
  page += "\";</script></body></html>";
  return page;
}

AuthCallbackVerdict judge_auth_callback(std::string_view target, std::string_view expected_state) {
  auto url = parse_request_target(sign_in_callback_base(), target);
  if (!url) return CallbackUnreadable{url.error_text()};
  auto pairs = query_pairs(*url);
  auto state = first_value(pairs, "state");
  // The callback must bring back the state of this sign-in: a request
  // without it may come from any local process or web page.
  // The path as the URL parser normalises it: "/x/../callback" is "/callback".
  bool accepted =
      normalized_url(*url).encoded_path() == "/callback" && state && *state == expected_state;
  if (state) wipe(*state);
  if (!accepted) {
    for (auto& [n, v] : pairs) wipe(v);
    return CallbackRefused{};
  }
  auto code = first_value(pairs, "code");
  auto error = first_value(pairs, "error");
  for (auto& [n, v] : pairs) wipe(v);
  if (error) {
    if (code) wipe(*code);
    return AuthCodeResult{std::nullopt, std::move(error)};
  }
  return AuthCodeResult{std::move(code), std::nullopt};
}

AuthCodeResult wait_for_auth_callback(LoopbackServer server, CancelFlag cancel,
                                      std::string expected_state,
                                      std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (is_raised(cancel)) return {std::nullopt, std::string(text::kSignInCancelled)};
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return {std::nullopt, std::string(text::kSignInTimedOut)};
    }
    auto received = server.receive(kSignInSlice);
    if (!received) return {std::nullopt, received.error_text()};
    if (!received->has_value()) continue;
    HttpRequest& request = **received;
    if (is_raised(cancel)) {
      (void)request.respond(410, text::kLoginCancelled);
      return {std::nullopt, std::string(text::kSignInCancelled)};
    }
    auto verdict = judge_auth_callback(request.target(), expected_state);
    // A target that cannot form a URL ends the wait; the request itself is
    // answered with an empty 500 when it is dropped.
    if (auto* unreadable = std::get_if<CallbackUnreadable>(&verdict)) {
      return {std::nullopt, std::move(unreadable->error)};
    }
    if (std::holds_alternative<CallbackRefused>(verdict)) {
      (void)request.respond(400, text::kInvalidLoginLink);
      continue;
    }
    auto& result = std::get<AuthCodeResult>(verdict);
    (void)request.respond(200, sign_in_callback_page(result.code.has_value() && !result.error),
                          kHtmlType);
    return std::move(result);
  }
}

namespace {

// What the wait needs, owned by the command's frame while the wait runs.
struct AuthWaitState {
  LoopbackServer server;
  CancelFlag flag;
  std::string expected_state;
  std::chrono::milliseconds timeout;
};

// auth_wait_task: the blocking job that runs the wait. It holds only a
// pointer, so nothing that owns memory is copied through the coroutines that
// carry it to the blocking pool.
struct AuthWaitJob {
  AuthWaitState* state;
  AuthCodeResult operator()() const {
    return wait_for_auth_callback(std::move(state->server), state->flag,
                                  std::move(state->expected_state), state->timeout);
  }
};

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_auth_code_with(
    std::string sign_in_url, SignInOptions options) {
  // 1. The port first: a sign-in pending in any process of this machine holds it.
  auto bound = LoopbackServer::bind(options.bind_address, options.limits);
  if (auto* failure = std::get_if<BindFailure>(&bound)) {
    if (failure->address_in_use) co_return Error{std::string(text::kAuthBusy)};
    co_return Error{failure->text};
  }
  auto server = std::move(std::get<LoopbackServer>(bound));

  // 2. The slot of this process.
  auto claim = active_auth_cancel().claim();
  if (auto* failure = std::get_if<ClaimFailure>(&claim)) {
    co_return Error{
        std::string(*failure == ClaimFailure::poisoned ? text::kPoisoned : text::kSignInPending)};
  }
  auto& claimed = std::get<Claimed>(claim);
  // From here on every way out releases the guard before the server goes.
  SessionGuard guard = std::move(claimed.guard);
  CancelFlag flag = claimed.flag;

  // 3-4. The address and its state.
  auto url = parse_url(sign_in_url);
  if (!url) {
    guard.release();
    // The parser's own words ("need more", "leftover") say little alone.
    co_return Error{std::string(text::kSignInUrlUnreadable) + "(" + url.error_text() + "; " +
                    std::to_string(sign_in_url.size()) + " ký tự)."};
  }
  auto state = first_value(query_pairs(*url), "state");
  if (url->scheme_id() != boost::urls::scheme::https || !state || state->empty()) {
    guard.release();
    co_return Error{std::string(text::kSignInUrlRefused)};
  }

  // 5. The browser gets the address exactly as the page gave it.
  if (auto opened = open_with_default_handler(sign_in_url); !opened) {
    guard.release();
    co_return Error{std::string(text::kBrowserFailed) + opened.error_text()};
  }

  // 6. The wait, on the blocking pool.
  auto wait_state = std::make_unique<AuthWaitState>(
      AuthWaitState{std::move(server), flag, std::move(*state), options.timeout});
  auto task = run_blocking(AuthWaitJob{wait_state.get()});
  auto waited = co_await std::move(task);
  // 7. Free the slot.
  guard.release();
  if (!waited) co_return Error{waited.error_text()};
  // 8. The answer.
  auto answer = to_json(*waited);
  if (waited->code) wipe(*waited->code);
  co_return answer;
}

}  // namespace zelvik::auth
