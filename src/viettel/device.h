// The public identity of one installation (one profile of the shell): its
// X25519 public key as standard base64 text and the SHA-256 of that text.
#pragma once

#include <string>

#include "viettel/secret_key.h"

namespace zelvik::viettel {

struct Device {
  std::string installation_id;  // 64 lowercase hex characters: SHA-256 of public_key text
  std::string public_key;       // standard base64 of the 32-byte X25519 public key
};

// The Device of an X25519 secret key (bytes as drawn; clamping is part of X25519).
Device derive_identity_strings(const SecretKey32& secret);

// Standard base64 with padding, and its strict decoder: canonical padding, zero
// unused bits, no white space and no URL-safe symbols. Decoded bytes are
// written to `out`; false when the text does not decode.
std::string base64_encode(const unsigned char* data, std::size_t n);
bool base64_decode_strict(const std::string& text, std::string& out);

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);

}  // namespace zelvik::viettel
