// The vault flows of one viettel_request: the device session and the owner's
// self-recovery, the vault save, the online verification of this device's
// grant, the owner login, the migration of an old configuration, grants to
// other devices, and the invoice proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "runtime/utf8.h"
#include "viettel/backend.h"
#include "viettel/device_key.h"
#include "viettel/records.h"
#include "viettel/session.h"

namespace zelvik::viettel {

using nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

struct RecoveredKey {
  std::string revision;
  SecretKey32 data_key;
};

// Device session and owner recovery.
Task<json> open_device_session(const Context& context, const Device& device,
                               std::optional<json> answer, std::uint64_t generation);
Result<RecoveredKey> recover_as_owner(const Context& context, const json& recovery_answer);
Result<GrantBinding> expected_grant_binding(const Context& context, Device device,
                                            const json& session_answer);

// Vault save of the owner's credentials as a new revision.
Task<void> save_vault(const Context& context, const Device& device, const Credentials& credentials,
                      const std::string& template_text, std::uint64_t generation);

// Online verification; answers the template value to hand back.
Task<json> verify_device_online(const ProfileEnv& env, const Context& context,
                                std::uint64_t generation, std::optional<json> session_answer,
                                const RequestStart& start);
Task<json> login_owner(const Context& context, const json& payload, std::uint64_t generation);
Task<void> migrate_legacy_config(const Context& context, const Device& device,
                                 std::uint64_t generation);
Task<json> grant_device_access(const Context& context, const SecretKey32& device_key,
                               const Device& device, const json& payload, std::uint64_t generation);

// Invoice operations against the Viettel e-invoice API.
bool is_tax_code_text(const std::string& text);
// An error answer's body is shown with ill-formed UTF-8 replaced.
using zelvik::utf8_lossy;
Task<json> proxy_invoice_request(const Context& context, json payload, const std::string& action,
                                 std::uint64_t generation);

}  // namespace zelvik::viettel
