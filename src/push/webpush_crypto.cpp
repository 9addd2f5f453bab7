#include "push/webpush_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "push/base64url.h"
#include "runtime/hex.h"

namespace zelvik::push {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// The P-256 group, made once per thread (groups are not shared across threads).
const EC_GROUP* p256() {
  thread_local std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), &EC_GROUP_free);
  return group.get();
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The scalar of a big-endian private key, or null when it is empty, longer
// than 32 bytes, zero or not below the group order.
Bn scalar_of(std::string_view key) {
  if (key.empty() || key.size() > 32) return nullptr;
  Bn k(BN_secure_new());
  if (!k || !BN_bin2bn(u8(key), static_cast<int>(key.size()), k.get())) return nullptr;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(p256())) >= 0) return nullptr;
  return k;
}

}  // namespace

WebPushKeys webpush_generate_keys() {
  WebPushKeys keys;
  BnCtx ctx(BN_CTX_new());
  for (;;) {
    std::array<std::uint8_t, 32> raw{};
    fill_random(raw);
    std::string_view view(reinterpret_cast<const char*>(raw.data()), raw.size());
    Bn k = scalar_of(view);
    if (!k) {
      OPENSSL_cleanse(raw.data(), raw.size());
      continue;
    }
    Point pub(EC_POINT_new(p256()));
    std::string point(65, '\0');
    if (!ctx || !pub ||
        EC_POINT_mul(p256(), pub.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(p256(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char*>(point.data()), point.size(),
                           ctx.get()) != 65) {
      // Only an allocation failure gets here; draw again.
      OPENSSL_cleanse(raw.data(), raw.size());
      continue;
    }
    keys.private_key = SecretString(std::string(view));
    OPENSSL_cleanse(raw.data(), raw.size());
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

Result<SecretString> webpush_decrypt_aesgcm(std::string_view private_key,
                                            std::string_view receiver_public,
                                            std::string_view auth_secret,
                                            std::string_view sender_public, std::string_view salt,
                                            std::uint32_t record_size,
                                            std::string_view ciphertext) {
  if (auth_secret.size() != 16) return Error{"invalid auth secret"};
  if (salt.size() != 16) return Error{"invalid salt"};
  if (receiver_public.size() != 65 || sender_public.size() != 65) {
    return Error{"invalid key length"};
  }
  if (ciphertext.size() < 19) return Error{"block too short"};
  if (ciphertext.size() - 16 >= static_cast<std::uint64_t>(record_size) + 16) {
    return Error{"multiple records not supported"};
  }
  Bn k = scalar_of(private_key);
  if (!k) return Error{"invalid private key"};

  BnCtx ctx(BN_CTX_new());
  if (!ctx) return Error{"invalid sender key"};
  Point peer(EC_POINT_new(p256()));
  if (sender_public[0] != 0x04 || !peer ||
      EC_POINT_oct2point(p256(), peer.get(), u8(sender_public), sender_public.size(), ctx.get()) !=
          1 ||
      EC_POINT_is_on_curve(p256(), peer.get(), ctx.get()) != 1) {
    return Error{"invalid sender key"};
  }
  Point product(EC_POINT_new(p256()));
  Bn x(BN_secure_new());
  SecretString shared(std::string(32, '\0'));
  if (!product || !x ||
      EC_POINT_mul(p256(), product.get(), nullptr, peer.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(p256(), product.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), reinterpret_cast<unsigned char*>(shared.mut().data()), 32) != 32) {
    return Error{"invalid sender key"};
  }
  k.reset();

  static constexpr std::string_view kAuthInfo{"Content-Encoding: auth\0", 23};
  auto ikm = derive_hkdf(auth_secret, shared.str(), kAuthInfo, 32);
  if (!ikm) return ikm.error();
  auto cek =
      derive_hkdf(salt, ikm->str(), aesgcm_info("aesgcm", receiver_public, sender_public), 16);
  if (!cek) return cek.error();
  auto nonce =
      derive_hkdf(salt, ikm->str(), aesgcm_info("nonce", receiver_public, sender_public), 12);
  if (!nonce) return nonce.error();

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
  if (!cipher ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, u8(cek->str()), u8(nonce->str())) != 1) {
    return Error{"aes key"};
  }
  const std::size_t body = ciphertext.size() - 16;
  SecretString plain(std::string(body, '\0'));
  int n = 0;
  int tail = 0;
  std::string tag(ciphertext.substr(body));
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

}  // namespace zelvik::push
