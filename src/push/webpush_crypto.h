// Web Push cryptography of the receiver: the P-256 key set announced at
// registration, the installation id, and decryption of "aesgcm" payloads
// (ECDH P-256, HKDF-SHA256, AES-128-GCM, one record with a two-byte padding
// length), through OpenSSL's EVP interface. Key pairs from OpenSSL's
// generator, other random bytes from the operating system's.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "push/records.h"
#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

WebPushKeys webpush_generate_keys();

// 23 characters of URL-safe base64: 17 random bytes whose first byte has the
// top four bits 0111.
std::string generate_installation_id();

// HKDF-SHA256 (extract with `salt`, expand with `info`); "hkdf expand" when
// more than 255 * 32 bytes are asked for.
Result<SecretString> derive_hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                                 std::size_t length);

// "Content-Encoding: <kind>\0P-256\0" + length-prefixed receiver and sender keys.
std::string aesgcm_info(std::string_view kind, std::string_view receiver_public,
                        std::string_view sender_public);

// A receiver's key set made ready for the messages of a connection: the
// private key is parsed and checked once (OpenSSL holds its scalar in its
// secure heap and clears it when the key is freed), and one key object with
// the P-256 group taken from it receives each message's sender key, instead
// of the group being built again for every message. Holds copies of the
// public key and the auth secret (wiped when released). One thread at a time.
class WebPushReceiver {
 public:
  WebPushReceiver(std::string_view private_key, std::string_view public_key,
                  std::string_view auth_secret);
  explicit WebPushReceiver(const WebPushKeys& keys);

  // The content of one "aesgcm" record, or one of the texts "invalid auth
  // secret", "invalid salt", "invalid key length", "block too short",
  // "multiple records not supported", "invalid private key", "invalid sender
  // key", "hkdf expand", "aes key", "aes-gcm decrypt", "decrypt padding"
  // (checked in this order, for every message: a key set that failed to parse
  // fails each message with its text at its place in that order).
  Result<SecretString> decrypt_aesgcm(std::string_view sender_public, std::string_view salt,
                                      std::uint32_t record_size, std::string_view ciphertext) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  std::string public_key_;
  SecretString auth_secret_;
  std::unique_ptr<EVP_PKEY, KeyFree> private_key_;  // null: "invalid private key"
  // The last message's sender key (public); made again after a refused one.
  mutable std::unique_ptr<EVP_PKEY, KeyFree> sender_key_;
};

// One message decrypted with a key set given as bytes (parsed for this call
// only): WebPushReceiver(private_key, receiver_public,
// auth_secret).decrypt_aesgcm(...), same texts.
Result<SecretString> webpush_decrypt_aesgcm(std::string_view private_key,
                                            std::string_view receiver_public,
                                            std::string_view auth_secret,
                                            std::string_view sender_public, std::string_view salt,
                                            std::uint32_t record_size, std::string_view ciphertext);

}  // namespace zelvik::push
