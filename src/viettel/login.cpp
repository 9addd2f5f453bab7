#include "viettel/login.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "runtime/endpoints.h"
#include "viettel/backend.h"
#include "viettel/blocking.h"
#include "viettel/http_client.h"
#include "viettel/json_text.h"

namespace zelvik::viettel {

long long token_lifetime_seconds(const nlohmann::json& answer) {
  const nlohmann::json& e = member(answer, "expires_in");
  unsigned long long v = 0;
  if (e.is_number_unsigned()) {
    v = e.get<unsigned long long>();
  } else if (e.is_number_integer() && e.get<long long>() >= 0) {
    v = static_cast<unsigned long long>(e.get<long long>());
  } else {
    return 3540;
  }
  if (v <= 60) return 0;
  v -= 60;
  return v > 43200 ? 43200 : static_cast<long long>(v);
}

Result<LoginToken> read_login_answer(std::string_view body) {
  auto parsed = parse_json_limited(body);
  if (!parsed) return Error{"Invalid Viettel response"};
  const nlohmann::json& t = member(*parsed, "access_token");
  if (!t.is_string() || t.get_ref<const std::string&>().empty()) {
    wipe_json(*parsed);
    return Error{"Đăng nhập Viettel thất bại"};
  }
  LoginToken out;
  out.token = SecretString(t.get<std::string>());
  out.expires =
      std::chrono::steady_clock::now() + std::chrono::seconds(token_lifetime_seconds(*parsed));
  wipe_json(*parsed);
  return out;
}

boost::asio::awaitable<Result<LoginToken>> viettel_login(const Credentials& credentials) {
  auto body = std::make_shared<SecretString>();
  {
    std::string& b = body->mut();
    b.reserve(32 + 6 * (credentials.mst.size() + credentials.password.size()));
    b = "{\"username\":";
    append_json_string(b, credentials.mst.str());
    b += ",\"password\":";
    append_json_string(b, credentials.password.str());
    b += "}";
  }
  auto post = std::make_shared<HttpPost>();
  post->url = endpoints().viettel_base + "/auth/login";
  post->headers.emplace_back("Content-Type: application/json");
  post->body = &body->str();
  post->read_body_of_error_status = false;

  {
    auto pending = on_blocking_pool<LoginToken>([post, body]() -> Result<LoginToken> {
      HttpExchange ex;
      http_post(*post, ex);
      switch (ex.outcome) {
        case HttpExchange::Outcome::kClientUnavailable:
          return Error{"HTTP client unavailable"};
        case HttpExchange::Outcome::kNoAnswer:
          return Error{"Không kết nối được Viettel"};
        case HttpExchange::Outcome::kHead:
          return Error{"Đăng nhập Viettel thất bại"};
        case HttpExchange::Outcome::kBodyFailed:
          return Error{"Invalid Viettel response"};
        case HttpExchange::Outcome::kComplete:
          break;
      }
      if (ex.status < 200 || ex.status > 299) return Error{"Đăng nhập Viettel thất bại"};
      return read_login_answer(ex.body);
    });
    co_return co_await std::move(pending);
  }
}

}  // namespace zelvik::viettel
