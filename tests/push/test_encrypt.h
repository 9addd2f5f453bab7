// Test-side "aesgcm" encryption (OpenSSL EVP, written apart from the
// receiver's code), so that unit tests can make payloads with any padding.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "push/webpush_crypto.h"

namespace push_test {

inline std::string hkdf(const std::string& salt, const std::string& ikm, const std::string& info,
                        std::size_t n) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(n, '\0');
  size_t len = n;
  if (EVP_PKEY_derive_init(c) <= 0 || EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(c, reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(c, reinterpret_cast<const unsigned char*>(ikm.data()),
                                 static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    EVP_PKEY_CTX_free(c);
    throw std::runtime_error("hkdf");
  }
  EVP_PKEY_CTX_free(c);
  return out;
}

inline EVP_PKEY* p256_key(const std::string* priv, const std::string& pub) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* bn = nullptr;
  if (priv) {
    bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(priv->data()),
                   static_cast<int>(priv->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  if (!key) throw std::runtime_error("p256 key");
  return key;
}

struct Sealed {
  std::string sender_public;
  std::string salt;
  std::string ciphertext;
};

// Encrypts `content` to the receiver with `pad` padding bytes of `pad_byte`.
inline Sealed seal(const zelvik::push::WebPushKeys& to, const std::string& content,
                   std::size_t pad = 0, char pad_byte = 0) {
  auto sender = zelvik::push::webpush_generate_keys();
  Sealed s;
  s.sender_public = sender.public_key;
  s.salt.resize(16);
  for (auto& c : s.salt) c = static_cast<char>(rand());
  EVP_PKEY* mine = p256_key(&sender.private_key.str(), sender.public_key);
  EVP_PKEY* theirs = p256_key(nullptr, to.public_key);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(mine, nullptr);
  std::string shared(32, '\0');
  size_t len = 32;
  EVP_PKEY_derive_init(c);
  EVP_PKEY_derive_set_peer(c, theirs);
  EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(shared.data()), &len);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  std::string auth_info("Content-Encoding: auth\0", 23);
  std::string ikm = hkdf(to.auth_secret.str(), shared, auth_info, 32);
  std::string key =
      hkdf(s.salt, ikm, zelvik::push::aesgcm_info("aesgcm", to.public_key, sender.public_key), 16);
  std::string nonce =
      hkdf(s.salt, ikm, zelvik::push::aesgcm_info("nonce", to.public_key, sender.public_key), 12);
  std::string plain;
  plain.push_back(static_cast<char>(pad >> 8));
  plain.push_back(static_cast<char>(pad & 0xFF));
  plain.append(pad, pad_byte);
  plain.append(content);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(e, EVP_aes_128_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(e, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(e, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(e);
  s.ciphertext = std::move(out);
  return s;
}

}  // namespace push_test
