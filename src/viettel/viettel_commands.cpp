#include "viettel/viettel_commands.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viettel/backend.h"
#include "viettel/fair_lock.h"
#include "viettel/flows.h"
#include "viettel/json_text.h"
#include "viettel/records.h"
#include "viettel/session.h"

namespace zelvik::viettel {

namespace {

FairAsyncLock& request_lock() {
  static auto* l = new FairAsyncLock();
  return *l;
}

constexpr const char* kSaveNeedsOwnerEntry =
    "Chưa lưu cấu hình Viettel: chủ shop cần nhập tài khoản Viettel trên thiết bị này rồi lưu.";

json status_answer(const std::string& mst, json template_value) {
  return json{{"mst", mst}, {"status", "success"}, {"template", std::move(template_value)}};
}

Task<json> status_answer_now(json template_value) {
  auto status = read_viettel_status();
  if (!status) co_return status.error();
  co_return status_answer(status->mst, std::move(template_value));
}

Task<json> save_rule(const Context& context, const Device& device, const json& payload,
                     std::uint64_t generation) {
  std::optional<Credentials> creds;
  auto copied = with_session([&](std::optional<ViettelRamSession>& slot) -> Result<void> {
    if (!slot) return Error{"No Viettel session"};
    creds = slot->credentials;
    return {};
  });
  if (!copied) co_return copied.error();
  bool owner_entered = false;
  auto looked = with_session(
      [&](std::optional<ViettelRamSession>& slot) { owner_entered = slot && slot->owner_entered; });
  if (!looked) co_return looked.error();
  // Only an account the owner typed in this process is saved. A session
  // unlocked from a device grant holds the vault's own account: saving it
  // again would start a new vault revision that no other device holds a
  // grant for, and answering success without saving would tell the page that
  // its save was done. The failure empties the session, as every failed
  // request does.
  if (!owner_entered) co_return Error{kSaveNeedsOwnerEntry};
  const json& t = member(payload, "template");
  const std::string template_text = t.is_string() ? t.get<std::string>() : "viettel-";
  auto pending21 = save_vault(context, device, *creds, template_text, generation);
  auto saved = co_await std::move(pending21);
  if (!saved) co_return saved.error();
  co_return json{{"status", "success"}};
}

Task<json> restore_steps(const ProfileEnv& env, const Context& context, const Device& device,
                         std::uint64_t generation, const RequestStart& start) {
  auto pending22 = call_backend(device_op("register", device), context);
  auto reg = co_await std::move(pending22);
  if (!reg) co_return reg.error();
  auto pending23 = call_backend(device_op("session", device), context);
  auto session = co_await std::move(pending23);
  if (!session) co_return session.error();
  Result<json> verified = Error{""};
  const json& state = member(*session, "state");
  if (state.is_string() && state.get_ref<const std::string&>() == "migration_required") {
    if (!same_member(*session, "caller", *session, "owner")) {
      co_return Error{
          "VIETTEL_NOT_CONFIGURED: Chủ shop chưa thiết lập cấu hình Viettel cho thiết bị này"};
    }
    auto pending24 = migrate_legacy_config(context, device, generation);
    auto migrated = co_await std::move(pending24);
    if (!migrated) co_return migrated.error();
    auto pending25 = verify_device_online(env, context, generation, std::nullopt, start);
    verified = co_await std::move(pending25);
  } else {
    auto pending26 = verify_device_online(env, context, generation, std::move(*session), start);
    verified = co_await std::move(pending26);
  }
  if (!verified) co_return verified.error();
  {
    auto pending = status_answer_now(std::move(*verified));
    co_return co_await std::move(pending);
  }
}

Task<json> run_viettel_request(const ProfileEnv& env, const Context& context, json payload,
                               const std::string& action, std::uint64_t generation) {
  const RequestStart start{MonoClock::now(), WallClock::now()};
  if (action == "status" || action == "restore") {
    auto pending28 = use_ram_session(context, generation);
    auto cached = co_await std::move(pending28);
    if (!cached) co_return cached.error();
    if (*cached) {
      auto pending = status_answer_now(std::move(**cached));
      co_return co_await std::move(pending);
    }
  }
  auto pending30 = load_device_key(env);
  auto key = co_await std::move(pending30);
  if (!key) co_return key.error();
  const Device device = derive_identity_strings(*key);

  if (action == "register") {
    {
      auto pending = call_backend(device_op("register", device), context);
      co_return co_await std::move(pending);
    }
  }
  if (action == "restore") {
    auto pending = restore_steps(env, context, device, generation, start);
    co_return co_await std::move(pending);
  }
  if (action == "login") {
    auto pending = login_owner(context, payload, generation);
    auto answer = co_await std::move(pending);
    wipe_json(payload);  // the typed password
    co_return answer;
  }
  if (action == "migrate") {
    auto pending34 = migrate_legacy_config(context, device, generation);
    auto migrated = co_await std::move(pending34);
    if (!migrated) co_return migrated.error();
    co_return json{{"status", "success"}};
  }
  if (action == "revoke" || action == "disable" || action == "devices") {
    json op = payload;
    op["op"] = action;
    auto pending35 = call_backend(std::move(op), context);
    auto result = co_await std::move(pending35);
    if (!result) co_return result.error();
    if (action == "disable") {
      if (auto s = store_ram_session(generation, std::nullopt); !s) co_return s.error();
    }
    co_return result;
  }

  auto verifying = verify_device_online(env, context, generation, std::nullopt, start);
  auto template_value = co_await std::move(verifying);
  if (!template_value) co_return template_value.error();
  if (action == "grant") {
    {
      auto pending = grant_device_access(context, *key, device, payload, generation);
      co_return co_await std::move(pending);
    }
  }
  if (action == "status") {
    auto pending = status_answer_now(std::move(*template_value));
    co_return co_await std::move(pending);
  }
  if (action == "save") {
    auto pending = save_rule(context, device, payload, generation);
    co_return co_await std::move(pending);
  }
  {
    auto pending = proxy_invoice_request(context, std::move(payload), action, generation);
    co_return co_await std::move(pending);
  }
}  // namespace

// Wipes the argument texts however the request ends.
struct ArgumentWiper {
  std::string& a;
  std::string& b;
  ~ArgumentWiper() {
    wipe(a);
    wipe(b);
  }
};

}  // namespace

Result<void> clear_viettel_token() { return clear_session(); }

Result<nlohmann::ordered_json> get_viettel_status() {
  auto status = read_viettel_status();
  if (!status) return status.error();
  return viettel_status_json(*status);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> viettel_device_identity(ProfileEnv env) {
  auto pending41 = load_device_key(env);
  auto key = co_await std::move(pending41);
  if (!key) co_return key.error();
  const Device d = derive_identity_strings(*key);
  nlohmann::ordered_json out;
  out["installation_id"] = d.installation_id;
  out["public_key"] = d.public_key;
  co_return out;
}

boost::asio::awaitable<Result<json>> viettel_request(ProfileEnv env, std::string action,
                                                     std::string context_json,
                                                     std::string payload_json) {
  ArgumentWiper wiper{context_json, payload_json};
  const std::uint64_t generation = session_generation();
  auto pending42 = request_lock().acquire();
  auto guard = co_await std::move(pending42);
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  auto context = parse_session_context(context_json);
  if (!context) co_return context.error();
  auto payload = parse_json_limited(payload_json);
  if (!payload) co_return Error{"Invalid request"};
  if (!payload->is_object()) {
    wipe_json(*payload);
    co_return Error{"Invalid request object"};
  }
  auto running = run_viettel_request(env, *context, std::move(*payload), action, generation);
  auto result = co_await std::move(running);
  if (!result) {
    (void)clear_session();
    co_return result.error();
  }
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  co_return result;
}  // namespace zelvik::viettel

}  // namespace zelvik::viettel
