// Envelope cryptography of the Viettel vault: the credentials' AES-256-GCM
// envelope bound to the owner and revision, key grants sealed to a device's
// X25519 key (libsodium sealed boxes), and the owner's recovery envelope.
// Pure functions: no state, no I/O, no logging; failures are short texts.
#pragma once

#include <string>

#include "runtime/result.h"
#include "viettel/records.h"
#include "viettel/secret_key.h"

namespace zelvik::viettel {

struct EncryptedConfiguration {
  CipherData data;
  SecretKey32 data_key;
};

// The associated data of a data envelope: the compact JSON array [owner, revision].
std::string config_aad(const std::string& owner, const std::string& revision);

Result<EncryptedConfiguration> encrypt_configuration(const Credentials& credentials,
                                                     const std::string& owner,
                                                     const std::string& revision);
// `data_key` is taken as bytes so that a key of the wrong length is reported.
Result<Credentials> decrypt_configuration(const std::string& data_key, const CipherData& envelope,
                                          const std::string& owner, const std::string& revision);
Result<Credentials> decrypt_configuration(const SecretKey32& data_key, const CipherData& envelope,
                                          const std::string& owner, const std::string& revision);

Result<Wrapped> seal_grant(const SecretKey32& data_key, const GrantBinding& binding);
Result<SecretKey32> open_grant(const SecretKey32& device_secret, const Wrapped& envelope,
                               const GrantBinding& expected);

GrantBinding owner_recovery_binding(const SecretKey32& recovery_secret, const std::string& owner,
                                    const std::string& revision);
Result<OwnerRecovery> create_owner_recovery(const SecretKey32& data_key, const std::string& owner,
                                            const std::string& revision);
Result<SecretKey32> open_owner_recovery(const OwnerRecovery& envelope, const std::string& owner,
                                        const std::string& revision);

}  // namespace zelvik::viettel
