// Minisign public keys and signatures, verified with libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file is four lines:
// "untrusted comment: ...", the base64 of algorithm ("Ed": over the bytes,
// "ED": over their BLAKE2b-512 digest) + key id + 64-byte signature,
// "trusted comment: ...", and the base64 of the global signature over the
// signature bytes followed by the trusted comment text.
#pragma once

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The same check fed the signed bytes a piece at a time, as they are read, so
// that each piece is hashed while it is still in the cache and nothing needs
// the whole file in memory (a legacy "Ed" signature, made over the bytes
// themselves, still keeps them until finish()).
class SignatureCheck {
 public:
  // Fails at once when the key ids differ, as verify_signature does.
  static Result<SignatureCheck> start(const PublicKey& key, const Signature& sig);
  void update(std::span<const std::uint8_t> bytes);
  // Whether update() only hashes (a prehashed signature) rather than keeping
  // the bytes until finish().
  bool hashes_as_fed() const { return sig_.prehashed; }
  // The signature over everything given to update(), then the global signature.
  Result<void> finish();
  // For a check not fed by update(), with the bytes all in memory already:
  // the same check over `data`, without copying a legacy signature's bytes.
  Result<void> finish_over(std::span<const std::uint8_t> data);

 private:
  Result<void> finish_signed(std::span<const std::uint8_t> whole);
  SignatureCheck(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {}
  struct FreeHash {
    void operator()(EVP_MD_CTX* c) const;
  };
  PublicKey key_;
  Signature sig_;
  // A prehashed signature's BLAKE2b-512 of the bytes fed, through OpenSSL:
  // the same digest as libsodium's generichash (64 bytes, no key), about 1.4
  // times as fast on the x86-64 machines measured (bench/HISTORY.md), where it
  // runs beside a download that arrives at several hundred MiB/s.
  std::unique_ptr<EVP_MD_CTX, FreeHash> hash_;
  bool failed_ = false;
  std::vector<std::uint8_t> whole_;
};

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

// verify_release in steps: start_release_check reads the key and the
// signature (the same errors, in the same order, as verify_release); the
// check is then fed the release's bytes; finish_release_check gives what
// verify_release gives for the same bytes.
struct ReleaseCheck {
  SignatureCheck signature;
  std::string trusted_comment;
};
Result<ReleaseCheck> start_release_check(std::string_view pubkey_b64,
                                         std::string_view signature_b64);
Result<void> finish_release_check(ReleaseCheck& check, std::string_view version,
                                  bool require_signed_version);

}  // namespace zelvik::update
