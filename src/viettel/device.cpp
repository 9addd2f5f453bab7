#include "viettel/device.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/base64.h"
#include "runtime/hex.h"
#include "runtime/sodium_ready.h"

namespace zelvik::viettel {

std::string base64_encode(const unsigned char* data, std::size_t n) {
  return base64::encode(std::span<const std::uint8_t>(data, n));
}

bool base64_decode_strict(const std::string& text, std::string& out) {
  return !base64::decode(text, base64::Variant::kStandard, out);
}

std::string sha256_hex(const std::string& bytes) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

Device derive_identity_strings(const SecretKey32& secret) {
  ensure_sodium();
  unsigned char pub[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(pub, secret.data());
  Device d;
  d.public_key = base64_encode(pub, sizeof pub);
  d.installation_id = sha256_hex(d.public_key);
  return d;
}

}  // namespace zelvik::viettel
