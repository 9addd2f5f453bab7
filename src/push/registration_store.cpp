#include "push/registration_store.h"

#include <nlohmann/json.hpp>

#include "push/mcs_messages.h"
#include "push/secret_json.h"
#include "runtime/atomic_file.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/log.h"
#include "runtime/os_error.h"
#include "runtime/regular_file.h"

namespace zelvik::push {

namespace {

constexpr const char* kFileName = "fcm_desktop_registration.json";
constexpr const char* kIdsFileName = "fcm_desktop_received_ids.json";
constexpr std::size_t kMaxIdsFile = 8u << 20;

}  // namespace

std::optional<std::filesystem::path> registration_file_path(const PushHost& host) {
  auto dir = host.data_dir ? host.data_dir() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::optional<std::filesystem::path> received_ids_file_path(const PushHost& host) {
  auto dir = host.data_dir ? host.data_dir() : std::nullopt;
  if (!dir) return std::nullopt;
  return *dir / kIdsFileName;
}

std::optional<Registration> load_stored_registration(const PushHost& host) {
  auto path = registration_file_path(host);
  if (!path) return std::nullopt;
  // One byte over the limit tells an oversized file from one of exactly 64 KiB.
  auto text = read_regular_file(*path, kMaxRegistrationFile + 1);
  if (!text) return std::nullopt;
  SecretString guard(std::move(*text));
  if (guard.size() > kMaxRegistrationFile) return std::nullopt;
  auto stored = read_stored_registration(guard.str());
  if (!stored || stored->registration_version != 2) return std::nullopt;
  const auto& keys = stored->registration.keys;
  if (keys.public_key.size() != 65 || keys.private_key.size() != 32 ||
      keys.auth_secret.size() != 16) {
    return std::nullopt;
  }
  return std::move(stored->registration);
}

void persist_registration(const PushHost& host, const Registration& registration) {
  auto path = registration_file_path(host);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  SecretString text(write_stored_registration(registration));
  if (auto r = atomic_replace_file(*path, text.str()); !r) {
    log::warn(kFcmTarget, "[FCM Desktop] Failed to persist registration: " + r.error_text());
  }
}

Result<void> clear_registration(const PushHost& host, TokenRemoval* removal) {
  if (auto path = registration_file_path(host)) {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) {
      if (!std::filesystem::remove(*path, ec) || ec) {
        return Error{"Không xoá được FCM registration cũ: " +
                     (ec ? os_error_text(ec.value()) : std::string("unknown error"))};
      }
    }
  }
  if (auto ids = received_ids_file_path(host)) {
    std::error_code ec;
    std::filesystem::remove(*ids, ec);
  }
  if (!host.eval_in_main) return {};
  // Read before the evaluation: a document committed in between counts as
  // another one, and the next call takes the token out of it too.
  const std::optional<std::uint64_t> shown =
      host.main_document ? host.main_document() : std::nullopt;
  if (removal && shown && removal->done_in == shown) return {};
  auto r = host.eval_in_main(kRemoveTokenScript);
  if (r && !*r) return Error{"Không xoá được FCM token cũ khỏi webview: " + r->error_text()};
  if (removal) {
    removal->done_in.reset();
    if (r && shown) removal->done_in = shown;
  }
  return {};
}

std::string inject_token_script(const std::string& token) {
  SecretString literal(secret_json_literal(token));
  return "try { localStorage.setItem('desktop_fcm_token', " + literal.str() + "); } catch (e) {}";
}

void inject_fcm_token(const PushHost& host, const std::string& token, TokenRemoval* removal) {
  if (removal) removal->done_in.reset();
  if (!host.eval_in_main) return;
  SecretString script(inject_token_script(token));
  auto r = host.eval_in_main(script.str());
  if (r && !*r) {
    log::warn(kFcmTarget, "[FCM Desktop] Failed to inject token into webview: " + r->error_text());
  }
}

std::deque<std::string> load_received_ids(const PushHost& host, const Session& device) {
  std::deque<std::string> out;
  auto path = received_ids_file_path(host);
  if (!path) return out;
  auto text = read_regular_file(*path, kMaxIdsFile + 1);
  if (!text || text->size() > kMaxIdsFile) return out;
  auto parsed = parse_json_bounded(*text);
  if (!parsed) return out;
  nlohmann::json& j = *parsed;
  if (!j.is_object() || !j.contains("android_id") || !j.contains("ids") ||
      j["android_id"] != std::to_string(device.android_id) || !j["ids"].is_array()) {
    return out;
  }
  for (const auto& id : j["ids"]) {
    if (id.is_string()) record_received_id(out, id.get<std::string>());
  }
  return out;
}

void persist_received_ids(const PushHost& host, const Session& device,
                          const std::deque<std::string>& ids) {
  auto path = received_ids_file_path(host);
  if (!path) return;
  nlohmann::ordered_json j;
  j["android_id"] = std::to_string(device.android_id);
  j["ids"] = nlohmann::ordered_json::array();
  for (const auto& id : ids) j["ids"].push_back(id);
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (auto r = atomic_replace_file(*path, dump_valid_utf8(j)); !r) {
    log::warn(kFcmTarget,
              "[FCM Desktop] Failed to persist received message ids: " + r.error_text());
  }
}

}  // namespace zelvik::push
