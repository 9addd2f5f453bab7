#include "commands/auth/auth_commands.h"

#include "commands/auth/pending_flow.h"
#include "commands/auth/sign_in.h"
#include "commands/auth/token.h"

namespace zelvik::auth {

Result<nlohmann::json> cancel_auth_code() {
  if (!active_auth_cancel().cancel()) return Error{std::string(text::kPoisoned)};
  return nlohmann::json{{"cancelled", true}};
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_auth_code(std::string sign_in_url) {
  co_return co_await request_auth_code_with(std::move(sign_in_url), SignInOptions{});
}

namespace {

boost::asio::awaitable<Result<nlohmann::ordered_json>> answer(FormPairs form) {
  auto result = co_await post_token_request(std::move(form), default_token_options());
  if (!result) co_return result.error();
  co_return serialize_token_result(*result);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> exchange_auth_code(std::string code,
                                                                          std::string code_verifier,
                                                                          std::string client_id) {
  co_return co_await answer(exchange_form(std::move(code), std::move(code_verifier),
                                          std::move(client_id), builtin_clients()));
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> refresh_token(std::string refresh_token,
                                                                     std::string client_id) {
  co_return co_await answer(
      refresh_form(std::move(refresh_token), std::move(client_id), builtin_clients()));
}

}  // namespace zelvik::auth
