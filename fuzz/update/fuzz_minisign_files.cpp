// The minisign file readers and the strict base64 decoder, fed any bytes as a
// public-key file, a signature file, and (base64-wrapped) a manifest's
// signature; a parsed signature is also verified against a fixed key.
#include <cstdint>
#include <span>
#include <string_view>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvik::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = read_public_key(text);
  auto sig = read_signature(text);
  auto decoded = decode_base64_strict(text);
  if (sig) {
    PublicKey k;
    k.key_id = sig->key_id;
    auto v = verify_signature(k, *sig, std::span<const std::uint8_t>(data, size));
    (void)v;
    auto c = check_signed_version(sig->trusted_comment, "1.3.4");
    (void)c;
  }
  (void)key;
  (void)decoded;
  return 0;
}
