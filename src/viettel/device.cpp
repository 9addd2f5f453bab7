#include "viettel/device.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/hex.h"
#include "runtime/secret.h"

namespace zelvik::viettel {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t n) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(out.size() - 1);  // drop the terminator the encoder writes
  return out;
}

bool base64_decode_strict(const std::string& text, std::string& out) {
  ensure_sodium();
  std::string buf(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), text.data(),
                             text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  bool ok = rc == 0 && end == text.data() + text.size();
  if (ok) {
    wipe(out);
    out.assign(buf.data(), len);
  }
  wipe(buf);
  return ok;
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
