#include "viettel/envelope.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "runtime/hex.h"
#include "runtime/secret.h"
#include "viettel/json_text.h"

namespace zelvik::viettel {

namespace {

constexpr const char* kAesAlg = "AES-256-GCM";
constexpr const char* kSealAlg = "crypto_box_seal";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A std::string holding secret bytes, wiped when it goes out of scope.
struct WipedText {
  std::string s;
  ~WipedText() { wipe(s); }
};

}  // namespace

std::string config_aad(const std::string& owner, const std::string& revision) {
  std::string out = "[";
  append_json_string(out, owner);
  out += ",";
  append_json_string(out, revision);
  out += "]";
  return out;
}

Result<EncryptedConfiguration> encrypt_configuration(const Credentials& credentials,
                                                     const std::string& owner,
                                                     const std::string& revision) {
  EncryptedConfiguration out;
  // Drawn straight into the key that wipes itself: no other copy exists.
  fill_random(out.data_key.bytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, out.data_key.data(), nullptr) != 1) {
    return Error{"Invalid data key"};
  }
  // A fresh random nonce for every seal: two seals must never share one.
  unsigned char nonce[kNonceBytes];
  fill_random(std::span<std::uint8_t>(nonce, sizeof nonce));
  WipedText text{credentials_to_json_text(credentials)};
  const std::string aad = config_aad(owner, revision);

  std::string sealed(text.s.size() + kTagBytes, '\0');
  auto* outp = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0;
  int total = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), outp, &len, bytes(text.s), static_cast<int>(text.s.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), outp + total, &len) == 1;
  total += ok ? len : 0;
  ok = ok && static_cast<std::size_t>(total) == text.s.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, outp + total) == 1;
  if (!ok) return Error{"Cannot encrypt configuration"};
  out.data.alg = kAesAlg;
  out.data.nonce = base64_encode(nonce, sizeof nonce);
  out.data.ciphertext = base64_encode(outp, sealed.size());
  return out;
}

Result<Credentials> decrypt_configuration(const SecretKey32& data_key, const CipherData& envelope,
                                          const std::string& owner, const std::string& revision) {
  WipedText key{std::string(reinterpret_cast<const char*>(data_key.data()), data_key.size())};
  return decrypt_configuration(key.s, envelope, owner, revision);
}

Result<Credentials> decrypt_configuration(const std::string& data_key, const CipherData& envelope,
                                          const std::string& owner, const std::string& revision) {
  if (envelope.alg != kAesAlg) return Error{"Unsupported data envelope"};
  std::string nonce;
  if (!base64_decode_strict(envelope.nonce, nonce)) return Error{"Invalid nonce"};
  if (nonce.size() != kNonceBytes) return Error{"Invalid nonce length"};
  if (data_key.size() != 32) return Error{"Invalid data key"};
  std::string sealed;
  if (!base64_decode_strict(envelope.ciphertext, sealed)) return Error{"Invalid ciphertext"};
  if (sealed.size() < kTagBytes) return Error{"Configuration authentication failed"};

  const std::string aad = config_aad(owner, revision);
  const std::size_t n = sealed.size() - kTagBytes;
  WipedText plain{std::string(n, '\0')};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  std::string tag = sealed.substr(n);
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(data_key), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.s.data()), &len,
                        bytes(sealed), static_cast<int>(n)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.s.data()) + total,
                           &len) == 1;
  if (!ok) return Error{"Configuration authentication failed"};
  auto creds = credentials_from_json_text(plain.s);
  if (!creds) return Error{"Invalid configuration"};
  return creds;
}

Result<Wrapped> seal_grant(const SecretKey32& data_key, const GrantBinding& binding) {
  std::string pk;
  if (!base64_decode_strict(binding.device.public_key, pk)) return Error{"Invalid device key"};
  if (pk.size() != crypto_box_PUBLICKEYBYTES) return Error{"Invalid device key length"};
  KeyPackage package;
  package.owner = SecretString(binding.owner);
  package.revision = SecretString(binding.revision);
  package.email = SecretString(binding.email);
  package.device = SecretString(binding.device.installation_id);
  package.grant_id = SecretString(binding.grant_id);
  package.expires_at = binding.expires_at;
  package.key = SecretString(base64_encode(data_key.data(), data_key.size()));
  WipedText text{key_package_to_json_text(package)};
  std::string box(text.s.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), bytes(text.s), text.s.size(),
                      bytes(pk)) != 0) {
    return Error{"Cannot seal grant"};
  }
  return Wrapped{kSealAlg, base64_encode(bytes(box), box.size())};
}

Result<SecretKey32> open_grant(const SecretKey32& device_secret, const Wrapped& envelope,
                               const GrantBinding& expected) {
  if (envelope.alg != kSealAlg) return Error{"Unsupported key envelope"};
  std::string box;
  if (!base64_decode_strict(envelope.ciphertext, box)) return Error{"Invalid grant"};
  if (box.size() < crypto_box_SEALBYTES) return Error{"Grant is not for this device"};
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  crypto_scalarmult_base(pk, device_secret.data());
  WipedText plain{std::string(box.size() - crypto_box_SEALBYTES, '\0')};
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.s.data()), bytes(box), box.size(),
                           pk, device_secret.data()) != 0) {
    return Error{"Grant is not for this device"};
  }
  auto package = key_package_from_json_text(plain.s);
  if (!package) return Error{"Invalid grant"};
  const KeyPackage& k = *package;
  if (k.owner.str() != expected.owner || k.revision.str() != expected.revision ||
      k.email.str() != expected.email || k.device.str() != expected.device.installation_id ||
      k.grant_id.str() != expected.grant_id || k.expires_at != expected.expires_at) {
    return Error{"Grant binding mismatch"};
  }
  WipedText raw;
  if (!base64_decode_strict(k.key.str(), raw.s)) return Error{"Invalid data key"};
  if (raw.s.size() != SecretKey32::kSize) return Error{"Invalid data key length"};
  SecretKey32 key;
  std::memcpy(key.data(), raw.s.data(), SecretKey32::kSize);
  return key;
}

GrantBinding owner_recovery_binding(const SecretKey32& recovery_secret, const std::string& owner,
                                    const std::string& revision) {
  return GrantBinding{owner,    revision, owner, derive_identity_strings(recovery_secret),
                      revision, 0};
}

Result<OwnerRecovery> create_owner_recovery(const SecretKey32& data_key, const std::string& owner,
                                            const std::string& revision) {
  SecretKey32 recovery;
  fill_random(recovery.bytes);
  OwnerRecovery out;
  out.secret_key = SecretString(base64_encode(recovery.data(), recovery.size()));
  auto wrapped = seal_grant(data_key, owner_recovery_binding(recovery, owner, revision));
  if (!wrapped) return wrapped.error();
  out.version = 1;
  out.wrapped = std::move(*wrapped);
  return out;
}

Result<SecretKey32> open_owner_recovery(const OwnerRecovery& envelope, const std::string& owner,
                                        const std::string& revision) {
  if (envelope.version != 1) return Error{"Unsupported owner recovery"};
  WipedText raw;
  if (!base64_decode_strict(envelope.secret_key.str(), raw.s)) {
    return Error{"Invalid recovery key"};
  }
  if (raw.s.size() != SecretKey32::kSize) return Error{"Invalid recovery key length"};
  SecretKey32 recovery;
  std::memcpy(recovery.data(), raw.s.data(), SecretKey32::kSize);
  return open_grant(recovery, envelope.wrapped, owner_recovery_binding(recovery, owner, revision));
}

}  // namespace zelvik::viettel
