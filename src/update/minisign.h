// Minisign public keys and signatures, verified with libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file is four lines:
// "untrusted comment: ...", the base64 of algorithm ("Ed": over the bytes,
// "ED": over their BLAKE2b-512 digest) + key id + 64-byte signature,
// "trusted comment: ...", and the base64 of the global signature over the
// signature bytes followed by the trusted comment text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 with padding: the whole text must decode, no white
// space, no bits left over in the last group.
Result<std::string> decode_base64_strict(std::string_view text);

// Readers of the files' texts (not base64-wrapped).
Result<PublicKey> read_public_key(std::string_view file_text);
Result<Signature> read_signature(std::string_view file_text);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks, in order: the key id, the signature over `data` (or its BLAKE2b-512
// digest when prehashed), the global signature over the trusted comment.
// Success means the trusted comment is authentic.
Result<void> verify_signature(const PublicKey& key, const Signature& sig,
                              std::span<const std::uint8_t> data);

// The signed-version rule: the trusted comment, split at tabs, must hold a
// piece "version:X"; the first one decides. X must name `version`: equal as
// semantic versions when both parse (leading "v" characters dropped),
// otherwise equal byte for byte.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view version);

// The whole check of a release: `pubkey_b64` and `signature_b64` are base64 of
// the files' texts; strict base64 at every layer, key id, signature, global
// signature, then (when `require_signed_version`) the signed version.
Result<void> verify_release(std::string_view pubkey_b64, std::string_view signature_b64,
                            std::span<const std::uint8_t> data, std::string_view version,
                            bool require_signed_version);

}  // namespace zelvik::update
