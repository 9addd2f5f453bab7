#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base64.h"
#include "runtime/sodium_ready.h"
#include "update/semver.h"

namespace zelvik::update {

namespace {

// Minisign files are small; anything larger is not one.
constexpr std::size_t kMaxFileText = 8192;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at "\n"; a "\r" before it is dropped. A final line break is allowed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  std::string out;
  if (base64::decode(text, base64::Variant::kStandard, out)) return Error{"invalid base64 text"};
  return out;
}

Result<PublicKey> read_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxFileText) return Error{"minisign public key is too large"};
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return Error{"invalid minisign public key: expected an untrusted comment and a key line"};
  }
  auto raw = decode_base64_strict(lines[1]);
  if (!raw) return Error{"invalid minisign public key: " + raw.error_text()};
  if (raw->size() != 42) return Error{"invalid minisign public key: wrong length"};
  if (raw->compare(0, 2, "Ed") != 0) {
    return Error{"invalid minisign public key: unsupported algorithm"};
  }
  PublicKey k;
  copy_to(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

Result<Signature> read_signature(std::string_view file_text) {
  if (file_text.size() > kMaxFileText) return Error{"minisign signature is too large"};
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Error{
        "invalid minisign signature: expected an untrusted comment, a signature, a trusted "
        "comment and a global signature"};
  }
  auto raw = decode_base64_strict(lines[1]);
  if (!raw) return Error{"invalid minisign signature: " + raw.error_text()};
  if (raw->size() != 74) return Error{"invalid minisign signature: wrong length"};
  Signature s;
  if (raw->compare(0, 2, "Ed") == 0) {
    s.prehashed = false;
  } else if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else {
    return Error{"invalid minisign signature: unsupported algorithm"};
  }
  copy_to(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64_strict(lines[3]);
  if (!global) return Error{"invalid minisign signature: " + global.error_text()};
  if (global->size() != 64)
    return Error{"invalid minisign signature: wrong global signature length"};
  copy_to(s.global_signature, *global);
  return s;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(digits[*it >> 4]);
    out.push_back(digits[*it & 15]);
  }
  return out;
}

Result<SignatureCheck> SignatureCheck::start(const PublicKey& key, const Signature& sig) {
  ensure_sodium();
  if (sig.key_id != key.key_id) {
    return Error{"The update was signed with another key (key id " + key_id_text(sig.key_id) +
                 ", expected " + key_id_text(key.key_id) + ")"};
  }
  SignatureCheck check(key, sig);
  if (sig.prehashed) {
    check.hash_.reset(EVP_MD_CTX_new());
    if (!check.hash_ || EVP_DigestInit_ex(check.hash_.get(), EVP_blake2b512(), nullptr) != 1) {
      return Error{"cannot start the update's digest"};
    }
  }
  return check;
}

void SignatureCheck::FreeHash::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

void SignatureCheck::update(std::span<const std::uint8_t> bytes) {
  if (sig_.prehashed) {
    // A failure here leaves a digest that matches no signature.
    if (EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
  } else {
    whole_.insert(whole_.end(), bytes.begin(), bytes.end());
  }
}

Result<void> SignatureCheck::finish() { return finish_signed(whole_); }

Result<void> SignatureCheck::finish_over(std::span<const std::uint8_t> data) {
  if (!sig_.prehashed) return finish_signed(data);
  update(data);
  return finish_signed({});
}

Result<void> SignatureCheck::finish_signed(std::span<const std::uint8_t> whole) {
  int rc;
  if (sig_.prehashed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(hash_.get(), digest, &size) != 1 ||
        size != crypto_generichash_BYTES_MAX) {
      return Error{"cannot take the update's digest"};
    }
    rc = crypto_sign_verify_detached(sig_.signature.data(), digest, size, key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_.signature.data(), whole.data(), whole.size(),
                                     key_.key.data());
  }
  if (rc != 0) return Error{"The update signature does not match the downloaded file"};
  std::vector<std::uint8_t> global_msg(sig_.signature.begin(), sig_.signature.end());
  global_msg.insert(global_msg.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (crypto_sign_verify_detached(sig_.global_signature.data(), global_msg.data(),
                                  global_msg.size(), key_.key.data()) != 0) {
    return Error{"The trusted comment of the update signature is not authentic"};
  }
  return {};
}

Result<void> verify_signature(const PublicKey& key, const Signature& sig,
                              std::span<const std::uint8_t> data) {
  auto check = SignatureCheck::start(key, sig);
  if (!check) return check.error();
  return check->finish_over(data);
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view version) {
  std::string_view rest = trusted_comment;
  std::optional<std::string_view> signed_version;
  while (true) {
    auto tab = rest.find('\t');
    std::string_view piece = rest.substr(0, tab);
    if (piece.starts_with("version:")) {
      signed_version = piece.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    return Error{
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`."};
  }
  auto strip_v = [](std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
  };
  auto a = parse_version(strip_v(*signed_version));
  auto b = parse_version(strip_v(version));
  bool equal = (a && b) ? same_version(*a, *b) : *signed_version == version;
  if (!equal) {
    return Error{"The update was signed for version " + std::string(*signed_version) +
                 " but the update endpoint announced version " + std::string(version) +
                 ". The endpoint response may have been tampered with to force installing a "
                 "different release."};
  }
  return {};
}

Result<ReleaseCheck> start_release_check(std::string_view pubkey_b64,
                                         std::string_view signature_b64) {
  auto key_text = decode_base64_strict(pubkey_b64);
  if (!key_text) return Error{"invalid update public key: " + key_text.error_text()};
  auto key = read_public_key(*key_text);
  if (!key) return key.error();
  auto sig_text = decode_base64_strict(signature_b64);
  if (!sig_text) return Error{"invalid update signature: " + sig_text.error_text()};
  auto sig = read_signature(*sig_text);
  if (!sig) return sig.error();
  auto check = SignatureCheck::start(*key, *sig);
  if (!check) return check.error();
  return ReleaseCheck{std::move(*check), std::move(sig->trusted_comment)};
}

Result<void> finish_release_check(ReleaseCheck& check, std::string_view version,
                                  bool require_signed_version) {
  if (auto r = check.signature.finish(); !r) return r;
  if (require_signed_version) return check_signed_version(check.trusted_comment, version);
  return {};
}

Result<void> verify_release(std::string_view pubkey_b64, std::string_view signature_b64,
                            std::span<const std::uint8_t> data, std::string_view version,
                            bool require_signed_version) {
  auto check = start_release_check(pubkey_b64, signature_b64);
  if (!check) return check.error();
  if (auto r = check->signature.finish_over(data); !r) return r;
  if (require_signed_version) return check_signed_version(check->trusted_comment, version);
  return {};
}

}  // namespace zelvik::update
