// The installation's device key: an X25519 secret kept in the desktop's
// Secret Service (never in plain text on disk), plus a marker file in the
// profile data folder recording that a key was created for that folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/result.h"
#include "viettel/secret_key.h"

namespace zelvik::viettel {

// The running profile: its application identifier and its data folder.
struct ProfileEnv {
  std::string identifier;
  std::filesystem::path data_dir;
};

inline constexpr const char* kKeyAccount = "installation-key";
inline constexpr const char* kKeyServiceSuffix = ".viettel.v1";
inline constexpr const char* kMarkerFileName = "viettel_installation_v1";

// Access to the credential store holding the device key. Calls block (D-Bus
// round trips, possibly an unlock prompt): they run on the blocking pool only.
class KeyStore {
 public:
  enum class Lookup { kFound, kNotFound, kFailed };
  virtual ~KeyStore() = default;
  // False when the store cannot serve an entry of that service at all.
  virtual bool open_entry(const std::string& service, const std::string& account) = 0;
  // Reads the entry's secret text into `secret`.
  virtual Lookup read(const std::string& service, const std::string& account,
                      std::string& secret) = 0;
  // Stores (or replaces) the entry's secret text.
  virtual bool write(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
};

// How long one store call waits for the Secret Service to answer (a prompt
// shown to the user does not count).
inline constexpr std::chrono::milliseconds kSecretServiceWait{5000};

// The Secret Service through libsecret: attributes service and account, the
// default collection. A call the service does not answer within `wait` fails
// as a store that is unavailable.
std::unique_ptr<KeyStore> make_secret_service_store(
    std::chrono::milliseconds wait = kSecretServiceWait);

// Loads this installation's device key, creating and storing one when the
// marker or the entry is missing. The first success is cached for the life of
// the process. The store and file work run on the blocking pool.
boost::asio::awaitable<Result<SecretKey32>> load_device_key(const ProfileEnv& env);

namespace testing {
// Replaces the store used by load_device_key (null: back to the Secret Service).
void set_key_store(std::shared_ptr<KeyStore> store);
// Empties the process-wide key cache and clears poisoning of both locks.
void reset_device_key_state();
// Marks the cache lock poisoned.
void poison_device_key_cache();
}  // namespace testing

}  // namespace zelvik::viettel
