// Records of the Viettel vault: the shop's credentials, key packages sealed to
// devices, the two envelope formats and the owner's recovery envelope, with
// their JSON readers and writers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/secret.h"
#include "viettel/device.h"

namespace zelvik::viettel {

// Tax code and password of the shop's Viettel account (wiped when released).
struct Credentials {
  SecretString mst;
  SecretString password;
};

// The plaintext sealed into a Wrapped for one device (text fields wiped).
struct KeyPackage {
  SecretString owner;
  SecretString revision;
  SecretString email;
  SecretString device;  // the recipient's installation_id
  SecretString grant_id;
  std::int64_t expires_at = 0;
  SecretString key;  // base64 of the 32-byte data key
  ~KeyPackage() { expires_at = 0; }
};

struct Wrapped {
  std::string alg;
  std::string ciphertext;
};

struct CipherData {
  std::string alg;
  std::string nonce;
  std::string ciphertext;
};

struct OwnerRecovery {
  std::uint8_t version = 0;
  SecretString secret_key;
  Wrapped wrapped;
  OwnerRecovery() = default;
  OwnerRecovery(const OwnerRecovery&) = default;
  OwnerRecovery(OwnerRecovery&&) = default;
  OwnerRecovery& operator=(const OwnerRecovery&) = default;
  OwnerRecovery& operator=(OwnerRecovery&&) = default;
  ~OwnerRecovery() { version = 0; }
};

// What a sealed KeyPackage must carry, and what a new one is written with.
struct GrantBinding {
  std::string owner;
  std::string revision;
  std::string email;
  Device device;
  std::string grant_id;
  std::int64_t expires_at = 0;
};

// Readers. Text readers parse one JSON value (only white space after it, at
// most 128 levels, no declared key twice); value readers take an already
// parsed value. An object needs each declared key once with its type (other
// keys are skipped, whatever their value and however often they occur); an
// array gives the fields in declared order, exactly as many.
Result<Credentials> credentials_from_json_text(std::string_view text);
Result<KeyPackage> key_package_from_json_text(std::string_view text);
Result<CipherData> cipher_data_from_json(const nlohmann::json& value);
Result<Wrapped> wrapped_from_json(const nlohmann::json& value);
Result<OwnerRecovery> owner_recovery_from_json(const nlohmann::json& value);
Result<Device> device_from_json(const nlohmann::json& value);

// Generic JSON values (keys in ascending byte order when written).
nlohmann::json cipher_data_to_json(const CipherData& c);
nlohmann::json wrapped_to_json(const Wrapped& w);
nlohmann::json owner_recovery_to_json(const OwnerRecovery& r);
nlohmann::json device_to_json(const Device& d);

// Compact JSON texts with the keys in declared order.
std::string device_to_json_text(const Device& d);
// The caller wipes the returned texts.
std::string credentials_to_json_text(const Credentials& c);
std::string key_package_to_json_text(const KeyPackage& k);

}  // namespace zelvik::viettel
