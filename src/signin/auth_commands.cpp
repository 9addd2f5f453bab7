#include "signin/auth_commands.h"

#include "signin/pending_flow.h"
#include "signin/sign_in.h"
#include "signin/token.h"

namespace zelvik::auth {

Result<nlohmann::json> cancel_auth_code() {
  if (!active_auth_cancel().cancel()) return Error{std::string(text::kPoisoned)};
  return nlohmann::json{{"cancelled", true}};
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_auth_code(std::string sign_in_url) {
  // Every awaited task is a named local: GCC 12 destroys temporaries that own
  // memory inside a co_await expression twice.
  auto task = request_auth_code_with(std::move(sign_in_url), SignInOptions{});
  auto result = co_await std::move(task);
  co_return result;
}

namespace {

boost::asio::awaitable<Result<nlohmann::ordered_json>> answer(FormPairs form) {
  auto task = post_token_request(std::move(form), default_token_options());
  auto result = co_await std::move(task);
  if (!result) co_return result.error();
  co_return serialize_token_result(*result);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> exchange_auth_code(std::string code,
                                                                          std::string code_verifier,
                                                                          std::string client_id) {
  auto task = answer(exchange_form(std::move(code), std::move(code_verifier), std::move(client_id),
                                   builtin_clients()));
  auto result = co_await std::move(task);
  co_return result;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> refresh_token(std::string refresh_token,
                                                                     std::string client_id) {
  auto task =
      answer(refresh_form(std::move(refresh_token), std::move(client_id), builtin_clients()));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zelvik::auth
