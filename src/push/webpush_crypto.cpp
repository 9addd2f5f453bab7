#include "push/webpush_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "push/base64url.h"
#include "runtime/hex.h"

namespace zelvik::push {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr std::size_t kScalarBytes = 32;
constexpr std::size_t kPointBytes = 65;  // uncompressed: 0x04, x, y

// The order of the P-256 group, big-endian.
constexpr std::array<unsigned char, kScalarBytes> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A P-256 key made from its parameters (the group, and a private scalar
// and/or an encoded public point); null when OpenSSL refuses them.
Pkey p256_from(const BIGNUM* private_scalar, std::string_view public_point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      (private_scalar &&
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar)) ||
      (!public_point.empty() &&
       !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                         public_point.size()))) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// The private key of a big-endian scalar, or null when it is empty, longer
// than 32 bytes, zero or not below the group order.
Pkey private_key_of(std::string_view key) {
  if (key.empty() || key.size() > kScalarBytes) return nullptr;
  std::array<unsigned char, kScalarBytes> padded{};
  std::memcpy(padded.data() + (kScalarBytes - key.size()), key.data(), key.size());
  const bool zero = std::all_of(padded.begin(), padded.end(), [](unsigned char c) { return !c; });
  const bool in_range = std::memcmp(padded.data(), kOrder.data(), kScalarBytes) < 0;
  Bn k(zero || !in_range ? nullptr : BN_secure_new());
  const bool made = k && BN_bin2bn(padded.data(), static_cast<int>(kScalarBytes), k.get());
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!made) return nullptr;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  return p256_from(k.get(), {});
}

// Puts a sender's key, an uncompressed point, into `key`, which has the
// group of `own` (made from it when `key` is empty). OpenSSL refuses a point
// off the curve when it decodes it; a refused point leaves `key` empty, so
// nothing of it is used again.
template <class KeyPtr>
bool set_sender_key(EVP_PKEY* own, std::string_view point, KeyPtr& key) {
  if (point.size() != kPointBytes || point[0] != 0x04) return false;
  if (!key) {
    key.reset(EVP_PKEY_new());
    if (!key || EVP_PKEY_copy_parameters(key.get(), own) != 1) {
      key.reset();
      return false;
    }
  }
  if (EVP_PKEY_set1_encoded_public_key(key.get(), u8(point), point.size()) != 1) {
    key.reset();
    return false;
  }
  return true;
}

// 32 bytes of key material, cleared when released.
struct Block : std::array<unsigned char, 32> {
  Block() : std::array<unsigned char, 32>{} {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { OPENSSL_cleanse(data(), size()); }
};

std::string_view as_view(const Block& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// HMAC-SHA256 for the steps of one message: its context is copied once from
// one whose digest was set at the first use, so no algorithm is looked up per
// message, and each step sets its own key. The context's key is cleared when
// it is freed.
class HmacSha256 {
 public:
  HmacSha256() : ctx_(EVP_MAC_CTX_dup(prepared())) {}

  // HMAC under `key` of the parts one after the other.
  bool operator()(std::string_view key, std::initializer_list<std::string_view> parts, Block& out) {
    if (!ctx_ || EVP_MAC_init(ctx_.get(), u8(key), key.size(), nullptr) != 1) return false;
    for (std::string_view part : parts) {
      if (EVP_MAC_update(ctx_.get(), u8(part), part.size()) != 1) return false;
    }
    std::size_t len = 0;
    return EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  }

 private:
  static const EVP_MAC_CTX* prepared() {
    static EVP_MAC_CTX* const ctx = [] {
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      EVP_MAC_free(mac);  // the context keeps its own reference
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
        EVP_MAC_CTX_free(c);
        c = nullptr;
      }
      return c;
    }();
    return ctx;
  }

  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

// AES-128-GCM, looked up once.
const EVP_CIPHER* aes_128_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

}  // namespace

WebPushKeys webpush_generate_keys() {
  WebPushKeys keys;
  for (;;) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BIGNUM* raw_scalar = nullptr;
    if (key) EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar);
    Bn scalar(raw_scalar);
    std::string priv(kScalarBytes, '\0');
    std::string point(kPointBytes, '\0');
    std::size_t point_len = 0;
    if (!scalar ||
        BN_bn2binpad(scalar.get(), reinterpret_cast<unsigned char*>(priv.data()), kScalarBytes) !=
            kScalarBytes ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &point_len) != 1 ||
        point_len != kPointBytes || point[0] != 0x04) {
      // Only an allocation failure gets here; draw again.
      wipe(priv);
      continue;
    }
    keys.private_key = SecretString(std::move(priv));
    keys.public_key = std::move(point);
    break;
  }
  std::string auth(16, '\0');
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(auth.data()), auth.size()));
  keys.auth_secret = SecretString(std::move(auth));
  return keys;
}

std::string generate_installation_id() {
  std::array<std::uint8_t, 17> raw{};
  fill_random(raw);
  raw[0] = static_cast<std::uint8_t>((raw[0] & 0x0F) | 0x70);
  return b64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<SecretString> derive_hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                                 std::size_t length) {
  if (length == 0 || length > 255 * 32) return Error{"hkdf expand"};
  // Fetched once: the algorithm object is shared and lives until exit.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Error{"hkdf expand"};
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf),
                                                                 &EVP_KDF_CTX_free);
  if (!kctx) return Error{"hkdf expand"};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) !=
      1) {
    wipe(out);
    return Error{"hkdf expand"};
  }
  return SecretString(std::move(out));
}

std::string aesgcm_info(std::string_view kind, std::string_view receiver_public,
                        std::string_view sender_public) {
  std::string info = "Content-Encoding: ";
  info.append(kind);
  info.push_back('\0');
  info.append("P-256");
  info.push_back('\0');
  auto key = [&](std::string_view k) {
    info.push_back(static_cast<char>((k.size() >> 8) & 0xFF));
    info.push_back(static_cast<char>(k.size() & 0xFF));
    info.append(k);
  };
  key(receiver_public);
  key(sender_public);
  return info;
}

WebPushReceiver::WebPushReceiver(std::string_view private_key, std::string_view public_key,
                                 std::string_view auth_secret)
    : public_key_(public_key),
      auth_secret_(std::string(auth_secret)),
      private_key_(private_key_of(private_key).release()) {}

WebPushReceiver::WebPushReceiver(const WebPushKeys& keys)
    : WebPushReceiver(keys.private_key.str(), keys.public_key, keys.auth_secret.str()) {}

void WebPushReceiver::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<SecretString> WebPushReceiver::decrypt_aesgcm(std::string_view sender_public,
                                                     std::string_view salt,
                                                     std::uint32_t record_size,
                                                     std::string_view ciphertext) const {
  if (auth_secret_.size() != 16) return Error{"invalid auth secret"};
  if (salt.size() != 16) return Error{"invalid salt"};
  if (public_key_.size() != kPointBytes || sender_public.size() != kPointBytes) {
    return Error{"invalid key length"};
  }
  if (ciphertext.size() < 19) return Error{"block too short"};
  if (ciphertext.size() - 16 >= static_cast<std::uint64_t>(record_size) + 16) {
    return Error{"multiple records not supported"};
  }
  if (!private_key_) return Error{"invalid private key"};

  // The shared secret: the x coordinate of the product, 32 bytes. Setting
  // the peer checks the sender's point in full (on the curve, of the
  // group's order).
  const bool peer = set_sender_key(private_key_.get(), sender_public, sender_key_);
  PkeyCtx derive(peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, private_key_.get(), nullptr) : nullptr);
  Block shared;
  std::size_t shared_len = shared.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), sender_key_.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &shared_len) != 1 ||
      shared_len != kScalarBytes) {
    return Error{"invalid sender key"};
  }
  derive.reset();

  // IKM = HKDF(auth, shared, "Content-Encoding: auth\0", 32); the content
  // key and the nonce both expand the PRK of (salt, IKM), made once.
  static constexpr std::string_view kAuthInfo{"Content-Encoding: auth\0", 23};
  static constexpr std::string_view kFirstBlock{"\x01", 1};
  Block prk, ikm, cek, nonce;
  HmacSha256 hmac_sha256;
  if (!hmac_sha256(auth_secret_.str(), {as_view(shared)}, prk) ||
      !hmac_sha256(as_view(prk), {kAuthInfo, kFirstBlock}, ikm) ||
      !hmac_sha256(salt, {as_view(ikm)}, prk) ||
      !hmac_sha256(as_view(prk), {aesgcm_info("aesgcm", public_key_, sender_public), kFirstBlock},
                   cek) ||
      !hmac_sha256(as_view(prk), {aesgcm_info("nonce", public_key_, sender_public), kFirstBlock},
                   nonce)) {
    return Error{"hkdf expand"};
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
  if (!cipher || !aes_128_gcm() ||
      EVP_DecryptInit_ex(cipher.get(), aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, cek.data(), nonce.data()) != 1) {
    return Error{"aes key"};
  }
  const std::size_t body = ciphertext.size() - 16;
  SecretString plain(std::string(body, '\0'));
  int n = 0;
  int tail = 0;
  std::array<unsigned char, 16> tag{};
  std::memcpy(tag.data(), ciphertext.data() + body, tag.size());
  if (EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.mut().data()), &n,
                        u8(ciphertext), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.mut().data()) + n,
                          &tail) != 1) {
    return Error{"aes-gcm decrypt"};
  }
  const std::string& p = plain.str();
  const std::size_t pad = (static_cast<std::size_t>(static_cast<unsigned char>(p[0])) << 8) |
                          static_cast<unsigned char>(p[1]);
  if (pad + 2 >= p.size()) return Error{"decrypt padding"};
  for (std::size_t i = 2; i < 2 + pad; ++i) {
    if (p[i] != 0) return Error{"decrypt padding"};
  }
  return SecretString(p.substr(2 + pad));
}

Result<SecretString> webpush_decrypt_aesgcm(std::string_view private_key,
                                            std::string_view receiver_public,
                                            std::string_view auth_secret,
                                            std::string_view sender_public, std::string_view salt,
                                            std::uint32_t record_size,
                                            std::string_view ciphertext) {
  return WebPushReceiver(private_key, receiver_public, auth_secret)
      .decrypt_aesgcm(sender_public, salt, record_size, ciphertext);
}

}  // namespace zelvik::push
