/*
 * Talks to the Viettel vault backend through a script-run endpoint. parse_session_context turns
 * the session JSON into a Context of secrets and accepts only a deployment id that matches one of
 * the build-time ids. call_backend wraps an operation in an rpc request, posts it with the Google
 * token on the blocking pool, and passes the answer to map_backend_result. That function returns
 * the inner result on status "success"; otherwise it maps a known error code to its message from
 * kCodes, or falls back to a generic denial. Parsed JSON that held secrets is wiped with wipe_json
 * once its values are copied out.
 */
#include "viettel/backend.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "build_config.h"
#include "runtime/endpoints.h"
#include "runtime/hex.h"
#include "viettel/blocking.h"
#include "viettel/http_client.h"
#include "viettel/json_text.h"
#include "viettel/records.h"

namespace zelvik::viettel {

namespace {

using nlohmann::json;

constexpr const char* kNoBackend = "Không kết nối được backend để xác nhận quyền Viettel";
constexpr const char* kBackendRefused = "Phiên Google hết hạn hoặc backend không truy cập được";
constexpr const char* kDefaultDenied =
    "Backend từ chối quyền Viettel. Kiểm tra phiên Google, kết nối và quyền thiết bị.";

// One known backend error code with its user text. keep_code puts the code in front of the
// message.
struct CodeText {
  const char* code;
  const char* message;
  bool keep_code;
};

constexpr const char* kConfigChanged =
    "Cấu hình Viettel đã thay đổi hoặc không hợp lệ. Hãy tải lại hoặc liên hệ chủ shop.";
constexpr const char* kReload =
    "Quyền hoặc cấu hình vừa thay đổi. Hãy tải lại trước khi lưu/cấp quyền.";

// Matched by exact string comparison, in order. Several codes share kConfigChanged or kReload.
const std::array<CodeText, 11> kCodes = {{
    {"OWNER_REQUIRED", "Chỉ chủ shop được thực hiện thao tác này.", false},
    {"CONFIG_UNAVAILABLE", "Không đọc được file cấu hình online. Kiểm tra mạng và quyền Drive.",
     false},
    {"INVALID_WRAPPED_KEY", kConfigChanged, false},
    {"VIETTEL_CONFIG_CHANGED", kConfigChanged, false},
    {"VIETTEL_GRANT_REPLAY", kReload, false},
    {"VIETTEL_GRANT_CONFLICT", kReload, false},
    {"VIETTEL_REVISION_CONFLICT", kReload, false},
    {"INVALID_OWNER_RECOVERY",
     "Khóa khôi phục không hợp lệ. Hãy nhập lại tài khoản Viettel và Lưu.", false},
    {"OWNER_RECOVERY_NOT_CONFIGURED",
     "Cấu hình cũ chưa có khóa khôi phục cho chủ shop. Mở bằng thiết bị cũ đã dùng được Viettel "
     "để tự bổ sung, hoặc nhập lại tài khoản Viettel và Lưu một lần.",
     false},
    {"EMPLOYEE_ACCESS_REVOKED",
     "Chưa có quyền thiết bị cho nhân viên. Cần chấp nhận lời mời bằng app mới hoặc liên hệ chủ "
     "shop.",
     true},
    {"VIETTEL_DEVICE_NOT_AUTHORIZED",
     "Thiết bị chưa được cấp quyền Viettel hoặc quyền đã bị thu hồi. Hãy dùng thiết bị chủ shop "
     "đã có quyền để xác nhận mã thiết bị này.",
     true},
}};

const std::array<const char*, 4> kDeployments = {
    ZELVIK_VIETTEL_DEPLOYMENT_ID_1, ZELVIK_VIETTEL_DEPLOYMENT_ID_2, ZELVIK_VIETTEL_DEPLOYMENT_ID_3,
    ZELVIK_VIETTEL_DEPLOYMENT_ID_4};

}  // namespace

const json& member(const json& v, const char* key) {
  // A single static null lets callers chain lookups by reference: a non-object value or a missing
  // key returns it instead of throwing.
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

json owner_state_op() { return json{{"op", "owner-state"}}; }

json device_op(const std::string& op, const Device& device) {
  json o;
  o["op"] = op;
  o["device"] = device_to_json(device);
  return o;
}

bool has_member(const json& v, const char* key) { return v.is_object() && v.contains(key); }

// True when the key is missing on both sides, or present on both with equal values. For example,
// {"a":1} against {} gives false, and {} against {} gives true.
bool same_member(const json& a, const char* key_a, const json& b, const char* key_b) {
  const bool in_a = has_member(a, key_a);
  if (in_a != has_member(b, key_b)) return false;
  return !in_a || a.at(key_a) == b.at(key_b);
}

bool is_allowed_deployment(std::string_view id) {
  // Any id of another length is rejected before the comparisons.
  if (id.size() != 72) return false;
  for (const char* d : kDeployments) {
    if (id == d) return true;
  }
  return false;
}

std::string vault_url(const std::string& deployment_id) {
  return endpoints().script_api_base + "/v1/scripts/" + deployment_id + ":run";
}

Result<Context> parse_session_context(std::string_view context_json) {
  static constexpr std::string_view kFields[] = {"google_token", "deployment_id", "owner_email"};
  auto parsed = parse_json_limited(context_json, JsonParseOptions{kJsonNestingLimit, kFields});
  if (!parsed) return Error{"Invalid session context"};
  Context c;
  SecretString* fields[] = {&c.google_token, &c.deployment_id, &c.owner_email};
  bool ok = true;
  // Two shapes are accepted: an object with the three named members, or an array of exactly three
  // strings in kFields order, such as [token, deployment id, email]. The loops stop at the first
  // non-string field.
  if (parsed->is_object()) {
    for (int i = 0; i < 3 && ok; ++i) {
      const json& f = member(*parsed, kFields[i].data());  // literals: NUL-terminated
      ok = f.is_string();
      if (ok) *fields[i] = SecretString(f.get<std::string>());
    }
  } else if (parsed->is_array() && parsed->size() == 3) {
    for (int i = 0; i < 3 && ok; ++i) {
      const json& f = (*parsed)[i];
      ok = f.is_string();
      if (ok) *fields[i] = SecretString(f.get<std::string>());
    }
  } else {
    ok = false;
  }
  // Wiped whether or not the fields were valid, because it may still hold the token.
  wipe_json(*parsed);
  if (!ok) return Error{"Invalid session context"};
  // A well-shaped context is still rejected unless the deployment id is allowed and the token and
  // email are non-empty; this failure gets its own text.
  if (!is_allowed_deployment(c.deployment_id.str()) || c.google_token.empty() ||
      c.owner_email.empty()) {
    return Error{"Invalid backend session"};
  }
  return c;
}

Result<json> map_backend_result(const json& answer) {
  const json* result = nullptr;
  // Only answer.response.result is read. A missing or non-object response gives the first failure.
  if (answer.is_object()) {
    auto r = answer.find("response");
    if (r != answer.end() && r->is_object()) {
      auto rr = r->find("result");
      if (rr != r->end()) result = &*rr;
    }
  }
  if (!result) return Error{"Backend did not return a result"};
  const json& status = member(*result, "status");
  // On success the result object is returned as a copy, so the caller can wipe the answer
  // afterwards.
  if (status.is_string() && status.get_ref<const std::string&>() == "success") return *result;

  const json* candidate = nullptr;
  const json& error = member(*result, "error");
  // error.message is preferred over msg. A non-string value or an unknown code falls through to
  // kDefaultDenied. For example, msg "EMPLOYEE_ACCESS_REVOKED" gives the code, ": " and its text,
  // while "OWNER_REQUIRED" gives its text alone.
  if (has_member(error, "message")) {
    candidate = &error.at("message");
  } else if (has_member(*result, "msg")) {
    candidate = &result->at("msg");
  }
  if (candidate && candidate->is_string()) {
    const std::string& code = candidate->get_ref<const std::string&>();
    for (const auto& c : kCodes) {
      if (code == c.code) {
        if (c.keep_code) return Error{code + ": " + c.message};
        return Error{c.message};
      }
    }
  }
  return Error{kDefaultDenied};
}

Result<void> owner_check(const json& result, const Context& context) {
  const json& owner = member(result, "owner");
  // Passes only if owner is a string equal to the session's owner_email and caller is present and
  // equal to owner as JSON.
  bool ok = owner.is_string() && owner.get_ref<const std::string&>() == context.owner_email.str() &&
            has_member(result, "caller") && result.at("caller") == owner;
  if (!ok) return Error{"Owner required"};
  return {};
}

boost::asio::awaitable<Result<json>> call_backend(json operation, const Context& context) {
  // The operation is moved into a single rpc parameter, with action invoice.vault and a fresh
  // random_hex_id as its version.
  json body = {{"devMode", false},
               {"function", "rpc"},
               {"parameters", json::array({json{{"action", "invoice.vault"},
                                                {"payload", std::move(operation)},
                                                {"version", random_hex_id()}}})}};
  auto post = std::make_shared<HttpPost>();
  // The replace error handler keeps invalid UTF-8 from throwing during dump. The text lives in a
  // SecretString, and the JSON body is wiped right after.
  auto text =
      std::make_shared<SecretString>(body.dump(-1, ' ', false, json::error_handler_t::replace));
  wipe_json(body);
  post->url = vault_url(context.deployment_id.str());
  post->headers.emplace_back("Authorization: Bearer " + context.google_token.str());
  post->headers.emplace_back("Content-Type: application/json");
  // body points into text's storage, so the pool lambda also captures text to keep it alive while
  // the request runs.
  post->body = &text->str();
  post->read_body_of_error_status = false;

  auto pending46 = on_blocking_pool<json>([post, text]() -> Result<json> {
    HttpExchange ex;
    http_post(*post, ex);
    // Each transport outcome maps to its own error; only kComplete goes on to the status and body
    // checks.
    switch (ex.outcome) {
      case HttpExchange::Outcome::kClientUnavailable:
        return Error{"HTTP client unavailable"};
      case HttpExchange::Outcome::kNoAnswer:
        return Error{kNoBackend};
      case HttpExchange::Outcome::kHead:
        return Error{kBackendRefused};
      case HttpExchange::Outcome::kBodyFailed:
        return Error{"Invalid backend response"};
      case HttpExchange::Outcome::kComplete:
        break;
    }
    // Any status outside 200 to 299 is reported as kBackendRefused.
    if (ex.status < 200 || ex.status > 299) return Error{kBackendRefused};
    auto parsed = parse_json_limited(ex.body);
    if (!parsed) return Error{"Invalid backend response"};
    return std::move(*parsed);
  });
  auto answer = co_await std::move(pending46);
  if (!answer) co_return answer.error();
  auto mapped = map_backend_result(*answer);
  // Wiped after mapping, since mapped holds its own copy of the result.
  wipe_json(*answer);
  co_return mapped;
}

}  // namespace zelvik::viettel
