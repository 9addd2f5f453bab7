/*
 * Runs the vault flows as coroutines that reach the backend through call_backend and keep one
 * shared in-RAM Viettel session through with_session and store_ram_session. open_device_session
 * fetches this device's session answer; when the owner must recover first, it opens the recovery
 * envelope, seals a grant to this device and asks again. verify_device_online builds on that
 * answer: it either renews a matching RAM lease, or decrypts the credentials, logs in to Viettel
 * and stores a fresh session. The other flows save new vault revisions, store owner-entered
 * sessions, migrate old configurations, grant other devices and forward invoice calls with the
 * session token. Most steps call check_session_generation after an await and before a backend
 * write or session store, so a failed generation check ends the flow before it changes anything.
 */
#include "viettel/flows.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/endpoints.h"
#include "runtime/hex.h"
#include "viettel/blocking.h"
#include "viettel/envelope.h"
#include "viettel/http_client.h"
#include "viettel/json_text.h"
#include "viettel/log.h"
#include "viettel/login.h"
#include "viettel/unicode.h"

namespace zelvik::viettel {

namespace {

// Answered by open_device_session whenever the final session state is not ready. The text starts
// with the VIETTEL_NOT_CONFIGURED tag.
constexpr const char* kNotConfigured =
    "VIETTEL_NOT_CONFIGURED: Cần chủ shop nhập/lưu cấu hình hoặc cấp quyền cho thiết bị này";
// Answered on the owner path of verify_device_online when the slot is gone or its Viettel token
// has expired.
constexpr const char* kCheckBeforeSave = "Hãy kiểm tra kết nối Viettel lại trước khi lưu";
// Answered by proxy_invoice_request when a device-verified session no longer passes
// ram_session_valid.
constexpr const char* kLeaseEnded =
    "Phiên xác minh Viettel đã hết hạn. Vui lòng thử lại để xác minh online.";

// The type is checked first, so a number, object or null never matches and get_ref is only called
// on a string, where it cannot throw.
bool is_string_value(const json& v, const std::string& expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// The same template value is both stored in the RAM session and handed back to the caller.
json template_of(const json& answer) { return member(answer, "template"); }

}  // namespace

// ---------------------------------------------------------------- device session

Result<RecoveredKey> recover_as_owner(const Context& context, const json& r) {
  // The owner check runs before anything is opened. The revision string is read first because the
  // recovery envelope and the ciphertext are both bound to it.
  if (auto ok = owner_check(r, context); !ok) return ok.error();
  const json& revision = member(r, "revision");
  if (!revision.is_string()) return Error{"Missing revision"};
  const std::string rev = revision.get<std::string>();
  // has_member is tested before r.at, so a missing envelope gives this error instead of a JSON
  // exception.
  if (!has_member(r, "owner_recovery")) return Error{"Invalid owner recovery"};
  auto envelope = owner_recovery_from_json(r.at("owner_recovery"));
  if (!envelope) return Error{"Invalid owner recovery"};
  auto key = open_owner_recovery(*envelope, context.owner_email.str(), rev);
  if (!key) return key.error();
  auto data = cipher_data_from_json(member(r, "data"));
  if (!data) return Error{"Invalid ciphertext"};
  // The decrypted credentials are thrown away: decrypting them only proves that the recovered key
  // opens this revision's data before the key is returned.
  auto creds = decrypt_configuration(*key, *data, context.owner_email.str(), rev);
  if (!creds) return creds.error();
  return RecoveredKey{rev, *key};
}

Task<json> open_device_session(const Context& context, const Device& device,
                               std::optional<json> answer, std::uint64_t generation) {
  // A caller may pass a session answer it already holds. Otherwise the session op is asked first.
  if (!answer) {
    auto pending1 = call_backend(device_op("session", device), context);
    auto a = co_await std::move(pending1);
    if (!a) co_return a.error();
    answer = std::move(*a);
  }
  // Owner self-recovery: fetch the recovery envelope, recover the data key, seal it to this device
  // for the owner's own email with expires_at 0, post that as a grant, then ask for the session
  // again. The repeated answer is what the ready check below judges.
  if (is_string_value(member(*answer, "state"), "owner_recovery_required")) {
    auto pending2 = call_backend(device_op("owner-recovery", device), context);
    auto r = co_await std::move(pending2);
    if (!r) co_return r.error();
    auto recovered = recover_as_owner(context, *r);
    if (!recovered) co_return recovered.error();
    // One random id serves both the sealed binding and the grant op, so the wrapped key and the
    // backend record name the same grant.
    const std::string grant_id = random_hex_id();
    GrantBinding self{context.owner_email.str(),
                      recovered->revision,
                      context.owner_email.str(),
                      device,
                      grant_id,
                      0};
    auto wrapped = seal_grant(recovered->data_key, self);
    if (!wrapped) co_return wrapped.error();
    // The check runs after sealing and before the grant is posted, and again before the second
    // session request. A stale generation therefore never posts a grant or replaces the answer.
    if (auto g = check_session_generation(generation); !g) co_return g.error();
    // expected_version is copied unchanged from the recovery answer, so the backend judges it
    // against its own record.
    json grant = {{"op", "grant"},
                  {"device", device_to_json(device)},
                  {"email", context.owner_email.str()},
                  {"expected_version", member(*r, "expected_version")},
                  {"expires_at", 0},
                  {"grant_id", grant_id},
                  {"revision", recovered->revision},
                  {"wrapped", wrapped_to_json(*wrapped)}};
    auto pending3 = call_backend(std::move(grant), context);
    auto granted = co_await std::move(pending3);
    if (!granted) co_return granted.error();
    if (auto g = check_session_generation(generation); !g) co_return g.error();
    auto pending4 = call_backend(device_op("session", device), context);
    auto again = co_await std::move(pending4);
    if (!again) co_return again.error();
    answer = std::move(*again);
  }
  // Any state other than ready ends with kNotConfigured, including a second
  // owner_recovery_required after the grant.
  if (!is_string_value(member(*answer, "state"), "ready")) co_return Error{kNotConfigured};
  co_return std::move(*answer);
}

// Builds the binding that this device's grant must carry from the session answer. The answer is
// refused unless its owner is this shop's owner email, the grant names this device's installation
// id and public key, and the grant's email equals the answer's caller.
Result<GrantBinding> expected_grant_binding(const Context& context, Device device, const json& a) {
  if (!is_string_value(member(a, "owner"), context.owner_email.str())) {
    return Error{"Wrong shop session"};
  }
  const json& g = member(a, "grant");
  if (!is_string_value(member(g, "installation_id"), device.installation_id) ||
      !is_string_value(member(g, "public_key"), device.public_key) ||
      !same_member(g, "email", a, "caller")) {
    return Error{"Wrong device grant"};
  }
  // Every member read by at() below is type-checked first, so building the result cannot throw.
  if (!member(a, "revision").is_string()) return Error{"Missing revision"};
  if (!member(a, "caller").is_string()) return Error{"Missing caller"};
  if (!member(g, "grant_id").is_string()) return Error{"Missing grant"};
  long long expiry = 0;
  // expires_at must be an integer within signed 64 bits. A float, a string or an unsigned value
  // above LLONG_MAX is refused.
  if (!json_as_i64(member(g, "expires_at"), expiry)) return Error{"Missing expiry"};
  // The owner comes from the context, which the first check proved equal to the answer's owner.
  return GrantBinding{context.owner_email.str(),           a.at("revision").get<std::string>(),
                      a.at("caller").get<std::string>(),   std::move(device),
                      g.at("grant_id").get<std::string>(), expiry};
}

// ---------------------------------------------------------------- vault save

Task<void> save_vault(const Context& context, const Device& device, const Credentials& credentials,
                      const std::string& template_text, std::uint64_t generation) {
  // The owner state is read first so owner_check runs, and its revision becomes the save's
  // previous_revision.
  auto pending5 = call_backend(owner_state_op(), context);
  auto state = co_await std::move(pending5);
  if (!state) co_return state.error();
  if (auto ok = owner_check(*state, context); !ok) co_return ok.error();
  const std::string owner = context.owner_email.str();
  // A fresh random revision id. It also serves as the grant id of the owner's own device grant
  // below.
  const std::string revision = random_hex_id();
  auto encrypted = encrypt_configuration(credentials, owner, revision);
  if (!encrypted) co_return encrypted.error();
  // The saving device gets a non-expiring grant (expires_at 0), stored under its installation id
  // in the vault's keys map.
  auto wrapped =
      seal_grant(encrypted->data_key, GrantBinding{owner, revision, owner, device, revision, 0});
  if (!wrapped) co_return wrapped.error();
  // An owner recovery envelope for the same key and revision is saved with the vault;
  // recover_as_owner later opens it.
  auto recovery = create_owner_recovery(encrypted->data_key, owner, revision);
  if (!recovery) co_return recovery.error();
  // Checked after all the local crypto and before the save is posted, so a stale generation writes
  // nothing.
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  json vault = {{"data", cipher_data_to_json(encrypted->data)},
                {"keys", json{{device.installation_id, wrapped_to_json(*wrapped)}}},
                {"revision", revision},
                {"version", 1}};
  // previous_revision is passed through exactly as the state answer reported it.
  json save = {{"op", "save"},
               {"device", device_to_json(device)},
               {"mst", credentials.mst.str()},
               {"owner_recovery", owner_recovery_to_json(*recovery)},
               {"previous_revision", member(*state, "revision")},
               {"template", template_text},
               {"vault", std::move(vault)}};
  auto pending6 = call_backend(std::move(save), context);
  auto saved = co_await std::move(pending6);
  if (!saved) co_return saved.error();
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  // After a successful save the RAM session is stored as nullopt, so no session of the old
  // revision stays cached.
  if (auto s = store_ram_session(generation, std::nullopt); !s) co_return s.error();
  co_return Result<void>();
}

// ---------------------------------------------------------------- verification

Task<json> verify_device_online(const ProfileEnv& env, const Context& context,
                                std::uint64_t generation, std::optional<json> session_answer,
                                const RequestStart& start) {
  // Without a session answer from the caller, a cached session may answer at once. A present inner
  // value is returned with no backend call.
  if (!session_answer) {
    auto pending7 = use_ram_session(context, generation);
    auto cached = co_await std::move(pending7);
    if (!cached) co_return cached.error();
    if (*cached) co_return std::move(**cached);
  }
  auto pending8 = load_device_key(env);
  auto key = co_await std::move(pending8);
  if (!key) co_return key.error();
  // The device identity comes from the loaded key, so it matches the key that open_grant uses
  // below.
  Device device = derive_identity_strings(*key);

  bool owner_session = false;
  // The lambda only copies the comparison into a local. The Result of with_session itself is
  // checked separately.
  auto looked = with_session([&](std::optional<ViettelRamSession>& slot) {
    owner_session = slot && slot->owner_entered && slot->owner_email == context.owner_email.str() &&
                    slot->deployment_id == context.deployment_id.str();
  });
  if (!looked) co_return looked.error();

  // An owner who logged in directly has no grant to verify. Owner state is re-checked, and the
  // session is usable only while its token is unexpired and the generation holds. It answers null
  // as the template.
  if (owner_session) {
    auto pending9 = call_backend(owner_state_op(), context);
    auto state = co_await std::move(pending9);
    if (!state) co_return state.error();
    if (auto ok = owner_check(*state, context); !ok) co_return ok.error();
    auto usable = with_session([&](std::optional<ViettelRamSession>& slot) -> Result<void> {
      if (!slot || MonoClock::now() >= slot->token_expires) return Error{kCheckBeforeSave};
      return check_session_generation(generation);
    });
    if (!usable) co_return usable.error();
    co_return json(nullptr);
  }

  auto opening = open_device_session(context, device, std::move(session_answer), generation);
  auto answer = co_await std::move(opening);
  if (!answer) co_return answer.error();
  const json& a = *answer;
  auto binding = expected_grant_binding(context, device, a);
  if (!binding) co_return binding.error();
  const GrantBinding& b = *binding;
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  long long server_now = 0;
  // Server time is required because the lease is computed from the server's clock and the grant's
  // expiry, not from this machine alone.
  if (!json_as_i64(member(a, "server_now"), server_now)) co_return Error{"Missing server time"};
  auto lease = grant_session_ttl(server_now, b.expires_at, start);
  if (!lease) co_return lease.error();

  bool matches = false;
  auto m = with_session([&](std::optional<ViettelRamSession>& slot) {
    matches = ram_session_matches(slot, b, context);
  });
  if (!m) co_return m.error();
  // True only for the owner's own grant when owner_recovery_configured is not exactly true. A
  // missing, false or non-boolean member counts as not configured.
  const bool recovery_needed =
      b.email == b.owner && member(a, "owner_recovery_configured") != json(true);

  // A matching session only needs its lease and template refreshed. The generation and slot are
  // re-checked inside with_session because the slot may have changed since ram_session_matches
  // ran.
  if (matches && !recovery_needed) {
    auto renewed = with_session([&](std::optional<ViettelRamSession>& slot) -> Result<json> {
      if (auto g = check_session_generation(generation); !g) return g.error();
      if (!slot) return Error{kSessionReset};
      slot->lease = *lease;
      slot->template_value = template_of(a);
      log_info("[Viettel] Permission verified online; RAM lease renewed (up to 24h)");
      return template_of(a);
    });
    co_return renewed;
  }

  // Otherwise everything is opened fully: the wrapped key with the device key and binding, then
  // the credentials under the owner and revision.
  auto data = cipher_data_from_json(member(a, "data"));
  if (!data) co_return Error{"Invalid ciphertext"};
  auto wrapped = wrapped_from_json(member(a, "wrapped"));
  if (!wrapped) co_return Error{"Invalid wrapped key"};
  auto data_key = open_grant(*key, *wrapped, b);
  if (!data_key) co_return data_key.error();
  auto creds = decrypt_configuration(*data_key, *data, b.owner, b.revision);
  if (!creds) co_return creds.error();
  // The owner's device builds the missing recovery envelope from the key it just opened and posts
  // it before logging in.
  if (recovery_needed) {
    auto recovery = create_owner_recovery(*data_key, b.owner, b.revision);
    if (!recovery) co_return recovery.error();
    if (auto g = check_session_generation(generation); !g) co_return g.error();
    json setup_op = device_op("owner-recovery-setup", b.device);
    setup_op["owner_recovery"] = owner_recovery_to_json(*recovery);
    setup_op["revision"] = b.revision;
    auto pending11 = call_backend(std::move(setup_op), context);
    auto setup = co_await std::move(pending11);
    if (!setup) co_return setup.error();
    if (auto g = check_session_generation(generation); !g) co_return g.error();
  }
  // Logging in with the decrypted credentials proves they still work before any session is stored.
  auto pending12 = viettel_login(*creds);
  auto login = co_await std::move(pending12);
  if (!login) co_return login.error();
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  // owner_entered false means proxy_invoice_request will require ram_session_valid on this
  // session.
  ViettelRamSession session;
  session.caller = b.email;
  session.owner_email = context.owner_email.str();
  session.deployment_id = context.deployment_id.str();
  session.revision = b.revision;
  session.grant_id = b.grant_id;
  session.credentials = std::move(*creds);
  session.token = std::move(login->token);
  session.token_expires = login->expires;
  session.lease = *lease;
  session.template_value = template_of(a);
  session.owner_entered = false;
  if (auto s = store_ram_session(generation, std::move(session)); !s) co_return s.error();
  log_info("[Viettel] Permission verified online; RAM lease created (up to 24h)");
  co_return template_of(a);
}  // namespace zelvik::viettel

// ---------------------------------------------------------------- owner login

Task<json> login_owner(const Context& context, const json& payload, std::uint64_t generation) {
  // The owner types the credentials here. After owner_check, the tax code is trimmed of Unicode
  // space and the password is taken as is. Non-string fields leave empty secrets that go to
  // viettel_login that way.
  auto pending13 = call_backend(owner_state_op(), context);
  auto state = co_await std::move(pending13);
  if (!state) co_return state.error();
  if (auto ok = owner_check(*state, context); !ok) co_return ok.error();
  Credentials creds;
  const json& mst = member(payload, "mst");
  const json& password = member(payload, "password");
  if (mst.is_string())
    creds.mst = SecretString(trim_unicode_space(mst.get_ref<const std::string&>()));
  if (password.is_string()) creds.password = SecretString(password.get<std::string>());
  auto pending14 = viettel_login(creds);
  auto login = co_await std::move(pending14);
  if (!login) co_return login.error();
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  // The tax code text is copied before creds moves into the session, so the answer can still
  // report it.
  const std::string mst_text = creds.mst.str();
  ViettelRamSession session;
  session.caller = context.owner_email.str();
  session.owner_email = context.owner_email.str();
  session.deployment_id = context.deployment_id.str();
  session.credentials = std::move(creds);
  session.token = std::move(login->token);
  session.token_expires = login->expires;
  // No template, revision, grant or lease is set. owner_entered true sends verify_device_online
  // down its owner path and lets proxy_invoice_request skip the lease check.
  session.template_value = nullptr;
  session.owner_entered = true;
  if (auto s = store_ram_session(generation, std::move(session)); !s) co_return s.error();
  co_return json{{"mst", mst_text}, {"status", "success"}};
}

// ---------------------------------------------------------------- migration

Task<void> migrate_legacy_config(const Context& context, const Device& device,
                                 std::uint64_t generation) {
  // Reads the legacy configuration through the device op and checks that it belongs to this owner.
  auto pending15 = call_backend(device_op("legacy", device), context);
  auto legacy = co_await std::move(pending15);
  if (!legacy) co_return legacy.error();
  if (auto ok = owner_check(*legacy, context); !ok) co_return ok.error();
  Credentials creds;
  const json& mst = member(*legacy, "mst");
  const json& password = member(*legacy, "password");
  if (mst.is_string()) creds.mst = SecretString(mst.get<std::string>());
  if (password.is_string()) creds.password = SecretString(password.get<std::string>());
  const json& tmpl = member(*legacy, "template");
  // A missing or non-string template falls back to "viettel-".
  const std::string template_text = tmpl.is_string() ? tmpl.get<std::string>() : "viettel-";
  // The legacy answer is wiped once its fields are copied, before the login and save awaits.
  wipe_json(*legacy);
  // Only an empty password is refused here. An empty tax code goes on to the login.
  if (creds.password.empty()) {
    co_return Error{"VIETTEL_NOT_CONFIGURED: Chủ shop cần nhập lại tài khoản Viettel"};
  }
  {
    // The old credentials must log in successfully before they are written as a new vault
    // revision.
    auto pending16 = viettel_login(creds);
    auto proof = co_await std::move(pending16);
    if (!proof) co_return proof.error();
  }
  {
    // save_vault does the owner state read, encryption, save and session clearing. Its result is
    // the migration's result.
    auto pending = save_vault(context, device, creds, template_text, generation);
    co_return co_await std::move(pending);
  }
}

// ---------------------------------------------------------------- grants

Task<json> grant_device_access(const Context& context, const SecretKey32& device_key,
                               const Device& device, const json& payload,
                               std::uint64_t generation) {
  // Only the owner may grant. The session answer must bind to this device with the owner's email,
  // and the data key is opened with this device's key.
  auto pending18 = open_device_session(context, device, std::nullopt, generation);
  auto answer = co_await std::move(pending18);
  if (!answer) co_return answer.error();
  auto binding = expected_grant_binding(context, device, *answer);
  if (!binding) co_return binding.error();
  const GrantBinding& b = *binding;
  if (b.email != b.owner) co_return Error{"Owner required"};
  auto wrapped = wrapped_from_json(member(*answer, "wrapped"));
  if (!wrapped) co_return Error{"Invalid wrapped key"};
  auto data_key = open_grant(device_key, *wrapped, b);
  if (!data_key) co_return data_key.error();

  // The recipient's email is trimmed and fully lower-cased. An empty result after trimming is
  // refused.
  auto recipient = device_from_json(member(payload, "device"));
  if (!recipient) co_return Error{"Invalid recipient"};
  const json& email_value = member(payload, "email");
  if (!email_value.is_string()) co_return Error{"Missing recipient email"};
  const std::string email = to_lower_full(trim_unicode_space(email_value.get<std::string>()));
  if (email.empty()) co_return Error{"Missing recipient email"};

  // Stays 0 unless the payload's device carries an unsigned grant_version. Negative or float
  // values are ignored.
  std::uint64_t expected_version = 0;
  const json& version = member(member(payload, "device"), "grant_version");
  if (version.is_number_unsigned()) expected_version = version.get<std::uint64_t>();

  const std::string grant_id = random_hex_id();
  // The recipient's id must be the digest of its key, so the sealed key goes
  // to exactly the device the owner confirmed. A key that does not decode to
  // 32 bytes is refused by the sealing itself, with its own text.
  {
    std::string raw;
    if (base64_decode_strict(recipient->public_key, raw) && raw.size() == 32 &&
        recipient->installation_id != sha256_hex(recipient->public_key)) {
      co_return Error{"Invalid recipient"};
    }
  }
  // The recipient's grant is sealed under the owner's revision and the recipient's email, with
  // expires_at 0 and a fresh grant id that the op repeats.
  auto sealed =
      seal_grant(*data_key, GrantBinding{b.owner, b.revision, email, *recipient, grant_id, 0});
  if (!sealed) co_return sealed.error();
  (void)generation;
  json grant_op = device_op("grant", *recipient);
  grant_op["email"] = email;
  grant_op["expected_version"] = expected_version;
  grant_op["expires_at"] = 0;
  grant_op["grant_id"] = grant_id;
  grant_op["revision"] = b.revision;
  grant_op["wrapped"] = wrapped_to_json(*sealed);
  {
    // The backend's answer to the grant op is returned unchanged.
    auto pending = call_backend(std::move(grant_op), context);
    co_return co_await std::move(pending);
  }
}

// ---------------------------------------------------------------- invoice proxy

bool is_tax_code_text(const std::string& text) {
  // Only ASCII digits and hyphens pass. An empty text also passes here, so the caller tests for
  // empty separately.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Task<json> proxy_invoice_request(const Context& context, json payload, const std::string& action,
                                 std::uint64_t generation) {
  std::string mst;
  // The token lives in a shared_ptr so the pool lambda keeps it alive. This frame drops its own
  // reference right after the await.
  auto token = std::make_shared<SecretString>();
  // An owner-entered session skips the lease check. A device-verified session must still satisfy
  // ram_session_valid.
  auto read = with_session([&](std::optional<ViettelRamSession>& slot) -> Result<void> {
    if (!slot) return Error{"No session"};
    if (!slot->owner_entered && !ram_session_valid(*slot, context)) return Error{kLeaseEnded};
    mst = slot->credentials.mst.str();
    *token = slot->token;
    return {};
  });
  if (!read) co_return read.error();
  // The tax code is pasted into URL paths and bodies, so it must be non-empty digits and hyphens.
  if (mst.empty() || !is_tax_code_text(mst)) co_return Error{"Invalid tax code"};

  std::string path;
  json body;
  // Draft and preview put the tax code at the end of the path and overwrite
  // sellerInfo.sellerTaxCode when sellerInfo is an object. Other payload shapes go out unchanged.
  if (action == "draft" || action == "preview") {
    if (payload.is_object() && member(payload, "sellerInfo").is_object()) {
      payload["sellerInfo"]["sellerTaxCode"] = mst;
    }
    path = (action == "draft" ? "InvoiceAPI/InvoiceWS/createOrUpdateInvoiceDraft/"
                              : "InvoiceAPI/InvoiceUtilsWS/createInvoiceDraftPreview/") +
           mst;
    body = std::move(payload);
  } else if (action == "file") {
    // The file request carries the tax code in the body as supplierTaxCode, with a fixed path.
    payload["supplierTaxCode"] = mst;
    path = "InvoiceAPI/InvoiceUtilsWS/getInvoiceRepresentationFile";
    body = std::move(payload);
  } else if (action == "templates") {
    // The templates request ignores the payload and sends only the invoice type and the tax code.
    path = "InvoiceAPI/InvoiceUtilsWS/getAllInvoiceTemplates";
    body = json{{"invoiceType", "all"}, {"taxCode", mst}};
  } else {
    co_return Error{"Unsupported Viettel operation"};
  }
  if (auto g = check_session_generation(generation); !g) co_return g.error();

  auto post = std::make_shared<HttpPost>();
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. text is shared
  // because HttpPost keeps only a pointer to the body, which must outlive the pool call.
  auto text =
      std::make_shared<std::string>(body.dump(-1, ' ', false, json::error_handler_t::replace));
  post->url = endpoints().viettel_base + "/services/einvoiceapplication/api/" + path;
  // The session token travels as a cookie header.
  post->headers.emplace_back("Cookie: access_token=" + token->str());
  post->headers.emplace_back("Content-Type: application/json");
  post->body = text.get();
  // Error-status answers are still read so that their body can be handed back.
  post->read_body_of_error_status = true;
  auto pending20 = on_blocking_pool<json>([post, text, token]() -> Result<json> {
    // A token with control characters fails with the generic failure text, without contacting the
    // server.
    if (!is_header_value(token->str())) return Error{"Viettel request failed"};
    HttpExchange ex;
    http_post(*post, ex);
    switch (ex.outcome) {
      case HttpExchange::Outcome::kClientUnavailable:
        return Error{"HTTP client unavailable"};
      case HttpExchange::Outcome::kNoAnswer:
      case HttpExchange::Outcome::kHead:
        return Error{"Viettel request failed"};
      case HttpExchange::Outcome::kBodyFailed:
        return Error{"Cannot read Viettel response"};
      case HttpExchange::Outcome::kComplete:
        break;
    }
    // Any status is answered, error statuses included, with the body decoded lossily. The status
    // is passed through, not judged here.
    return json{{"body", utf8_lossy(ex.body)}, {"status", ex.status}};
  });
  auto answer = co_await std::move(pending20);
  token.reset();
  if (!answer) co_return answer.error();
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  co_return answer;
}

}  // namespace zelvik::viettel
