// The push client's records and their JSON forms: compact, keys in declared
// order, binary values as URL-safe base64 without padding, the device numbers
// as decimal strings. Readers take an object (unknown keys ignored, a key
// twice is an error) or an array of the values in declared order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

// The device identity from check-in.
struct Session {
  std::int64_t android_id = 0;
  std::uint64_t security_token = 0;
};

// The receiver's Web Push key set, as bytes.
struct WebPushKeys {
  std::string public_key;    // 65 bytes, uncompressed P-256 point
  SecretString private_key;  // 32 bytes, big-endian scalar
  SecretString auth_secret;  // 16 bytes
};

// What a registration yields and every connection uses.
struct Registration {
  SecretString fcm_token;
  Session gcm;
  WebPushKeys keys;
};

struct StoredRegistration {
  std::uint8_t registration_version = 2;
  Registration registration;
};

// Writers. The stored form holds secrets: the caller wipes the text.
std::string write_session(const Session& s);
std::string write_web_push_keys(const WebPushKeys& k);
std::string write_stored_registration(const Registration& r);  // version 2
std::string write_installation_request(std::string_view app_id, std::string_view fid);
std::string write_registration_request(std::string_view endpoint, const WebPushKeys& keys);

// Readers (the texts are the JSON reader's: missing field, duplicate field,
// wrong type or value).
Result<Session> read_session(std::string_view json_text);
Result<WebPushKeys> read_web_push_keys(std::string_view json_text);
Result<StoredRegistration> read_stored_registration(std::string_view json_text);
// InstallationResponse: authToken.token.
Result<SecretString> read_installation_response(std::string_view json_text);
// RegisterResponse: token.
Result<SecretString> read_register_response(std::string_view json_text);

// Decimal forms of the device numbers: an optional '+' (and '-' for the
// signed one), then digits only, in range.
Result<std::int64_t> parse_signed_decimal(std::string_view text);
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zelvik::push
