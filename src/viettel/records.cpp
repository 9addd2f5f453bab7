#include "viettel/records.h"

#include <functional>
#include <span>
#include <string_view>

#include "viettel/json_text.h"

namespace zelvik::viettel {

namespace {

using nlohmann::json;
using FieldSetter = std::function<bool(std::size_t, const json&)>;

// Reads the declared fields of a record from an object or an array.
Result<void> read_fields(const json& v, const char* what, std::span<const std::string_view> names,
                         const FieldSetter& set) {
  const std::size_t n = names.size();
  if (v.is_object()) {
    for (std::size_t i = 0; i < n; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) return Error{"missing field `" + std::string(names[i]) + "`"};
      if (!set(i, *it)) return Error{"invalid type for field `" + std::string(names[i]) + "`"};
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() < n) {
      return Error{"invalid length " + std::to_string(v.size()) + ", expected " + what + " with " +
                   std::to_string(n) + " elements"};
    }
    if (v.size() > n) return Error{"fewer elements in array"};
    for (std::size_t i = 0; i < n; ++i) {
      if (!set(i, v[i])) return Error{std::string("invalid type in ") + what};
    }
    return {};
  }
  return Error{std::string("invalid type, expected ") + what};
}

bool take_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool take_secret(const json& v, SecretString& out) {
  if (!v.is_string()) return false;
  out = SecretString(v.get_ref<const std::string&>());
  return true;
}

constexpr std::string_view kCredentialsFields[] = {"mst", "password"};
constexpr std::string_view kKeyPackageFields[] = {"owner",    "revision",   "email", "device",
                                                  "grant_id", "expires_at", "key"};

// Parses a decrypted plaintext whose record declares `fields` (none of them
// may repeat); the parsed copy is wiped by the caller.
Result<json> parse_record_text(std::string_view text, std::span<const std::string_view> fields) {
  auto v = parse_json_limited(text, JsonParseOptions{kJsonNestingLimit, fields});
  if (!v) return Error{"invalid JSON text"};
  return std::move(*v);
}

}  // namespace

Result<Credentials> credentials_from_json_text(std::string_view text) {
  auto parsed = parse_record_text(text, kCredentialsFields);
  if (!parsed) return parsed.error();
  Credentials c;
  auto r = read_fields(
      *parsed, "struct Credentials", kCredentialsFields,
      [&](std::size_t i, const json& f) { return take_secret(f, i == 0 ? c.mst : c.password); });
  wipe_json(*parsed);
  if (!r) return r.error();
  return c;
}

Result<KeyPackage> key_package_from_json_text(std::string_view text) {
  auto parsed = parse_record_text(text, kKeyPackageFields);
  if (!parsed) return parsed.error();
  KeyPackage k;
  SecretString* texts[] = {&k.owner, &k.revision, &k.email, &k.device, &k.grant_id};
  auto r = read_fields(*parsed, "struct KeyPackage", kKeyPackageFields,
                       [&](std::size_t i, const json& f) {
                         if (i < 5) return take_secret(f, *texts[i]);
                         if (i == 5) {
                           long long e = 0;
                           if (!json_as_i64(f, e)) return false;
                           k.expires_at = e;
                           return true;
                         }
                         return take_secret(f, k.key);
                       });
  wipe_json(*parsed);
  if (!r) return r.error();
  return k;
}

Result<CipherData> cipher_data_from_json(const json& value) {
  CipherData c;
  std::string* fields[] = {&c.alg, &c.nonce, &c.ciphertext};
  static constexpr std::string_view kFields[] = {"alg", "nonce", "ciphertext"};
  auto r = read_fields(value, "struct CipherData", kFields,
                       [&](std::size_t i, const json& f) { return take_string(f, *fields[i]); });
  if (!r) return r.error();
  return c;
}

Result<Wrapped> wrapped_from_json(const json& value) {
  Wrapped w;
  static constexpr std::string_view kFields[] = {"alg", "ciphertext"};
  auto r = read_fields(value, "struct Wrapped", kFields, [&](std::size_t i, const json& f) {
    return take_string(f, i == 0 ? w.alg : w.ciphertext);
  });
  if (!r) return r.error();
  return w;
}

Result<OwnerRecovery> owner_recovery_from_json(const json& value) {
  OwnerRecovery o;
  static constexpr std::string_view kFields[] = {"version", "secret_key", "wrapped"};
  auto r = read_fields(value, "struct OwnerRecovery", kFields, [&](std::size_t i, const json& f) {
    if (i == 0) {
      long long v = 0;
      if (!json_as_i64(f, v) || v < 0 || v > 255) return false;
      o.version = static_cast<std::uint8_t>(v);
      return true;
    }
    if (i == 1) return take_secret(f, o.secret_key);
    auto w = wrapped_from_json(f);
    if (!w) return false;
    o.wrapped = std::move(*w);
    return true;
  });
  if (!r) return r.error();
  return o;
}

Result<Device> device_from_json(const json& value) {
  Device d;
  static constexpr std::string_view kFields[] = {"installation_id", "public_key"};
  auto r = read_fields(value, "struct Device", kFields, [&](std::size_t i, const json& f) {
    return take_string(f, i == 0 ? d.installation_id : d.public_key);
  });
  if (!r) return r.error();
  return d;
}

json cipher_data_to_json(const CipherData& c) {
  return json{{"alg", c.alg}, {"nonce", c.nonce}, {"ciphertext", c.ciphertext}};
}

json wrapped_to_json(const Wrapped& w) {
  return json{{"alg", w.alg}, {"ciphertext", w.ciphertext}};
}

json owner_recovery_to_json(const OwnerRecovery& r) {
  return json{{"version", r.version},
              {"secret_key", r.secret_key.str()},
              {"wrapped", wrapped_to_json(r.wrapped)}};
}

json device_to_json(const Device& d) {
  return json{{"installation_id", d.installation_id}, {"public_key", d.public_key}};
}

std::string device_to_json_text(const Device& d) {
  std::string out = "{\"installation_id\":";
  append_json_string(out, d.installation_id);
  out += ",\"public_key\":";
  append_json_string(out, d.public_key);
  out += "}";
  return out;
}

std::string credentials_to_json_text(const Credentials& c) {
  std::string out;
  out.reserve(32 + 6 * (c.mst.size() + c.password.size()));
  out += "{\"mst\":";
  append_json_string(out, c.mst.str());
  out += ",\"password\":";
  append_json_string(out, c.password.str());
  out += "}";
  return out;
}

std::string key_package_to_json_text(const KeyPackage& k) {
  std::string out;
  out.reserve(256 + 6 * (k.owner.size() + k.revision.size() + k.email.size() + k.device.size() +
                         k.grant_id.size() + k.key.size()));
  out += "{\"owner\":";
  append_json_string(out, k.owner.str());
  out += ",\"revision\":";
  append_json_string(out, k.revision.str());
  out += ",\"email\":";
  append_json_string(out, k.email.str());
  out += ",\"device\":";
  append_json_string(out, k.device.str());
  out += ",\"grant_id\":";
  append_json_string(out, k.grant_id.str());
  out += ",\"expires_at\":";
  out += std::to_string(k.expires_at);
  out += ",\"key\":";
  append_json_string(out, k.key.str());
  out += "}";
  return out;
}

}  // namespace zelvik::viettel
