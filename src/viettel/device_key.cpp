#include "viettel/device_key.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/atomic_file.h"
#include "runtime/hex.h"
#include "runtime/poison_mutex.h"
#include "runtime/private_files.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "viettel/blocking.h"
#include "viettel/device.h"

namespace zelvik::viettel {

namespace {

constexpr const char* kLockText = "Identity lock";

struct KeyCache {
  PoisonMutex lock;
  std::optional<SecretKey32> key;
};

KeyCache& cache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

PoisonMutex& init_lock() {
  static PoisonMutex* m = new PoisonMutex();
  return *m;
}

std::mutex& store_slot_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<KeyStore>& store_slot() {
  static std::shared_ptr<KeyStore> s;
  return s;
}

std::shared_ptr<KeyStore> current_store() {
  std::lock_guard<std::mutex> g(store_slot_lock());
  if (!store_slot()) store_slot() = std::shared_ptr<KeyStore>(make_secret_service_store());
  return store_slot();
}

// Steps that touch the credential store and the marker file. Returns the
// stored or newly created secret text.
Result<SecretString> load_or_create_text(const ProfileEnv& env, KeyStore& store) {
  if (env.data_dir.empty()) return Error{"App data unavailable"};
  const std::filesystem::path marker = env.data_dir / kMarkerFileName;
  const std::string service = env.identifier + kKeyServiceSuffix;
  if (env.identifier.empty() || !store.open_entry(service, kKeyAccount)) {
    return Error{"Secure key store unavailable"};
  }

  std::error_code ec;
  const bool marker_present = std::filesystem::exists(marker, ec) && !ec;
  if (marker_present) {
    SecretString text;
    switch (store.read(service, kKeyAccount, text.mut())) {
      case KeyStore::Lookup::kFound:
        return text;
      case KeyStore::Lookup::kNotFound:
        break;
      case KeyStore::Lookup::kFailed:
        return Error{"Device key store is locked or unavailable"};
    }
  }

  SecretKey32 key;
  fill_random(key.bytes);
  SecretString text(base64_encode(key.data(), key.size()));
  if (!store.write(service, kKeyAccount, text.str())) return Error{"Cannot persist device key"};
  if (!make_private_dirs(env.data_dir)) return Error{"Cannot create app data"};
  const Device device = derive_identity_strings(key);
  if (!atomic_replace_file(marker, device.installation_id)) {
    return Error{"Cannot persist installation ID"};
  }
  return text;
}

}  // namespace

boost::asio::awaitable<Result<SecretKey32>> load_device_key(const ProfileEnv& env) {
  std::optional<SecretKey32> hit;
  auto looked = cache().lock.with(kLockText, [&] {
    if (cache().key) hit = *cache().key;
  });
  if (!looked) co_return looked.error();
  if (hit) co_return *hit;

  std::shared_ptr<KeyStore> store = current_store();
  ProfileEnv copy = env;
  auto pending45 = on_blocking_pool<SecretString>([copy, store]() {
    return init_lock().with(kLockText, [&] { return load_or_create_text(copy, *store); });
  });
  auto text_result = co_await std::move(pending45);
  if (!text_result) co_return text_result.error();
  SecretString text = std::move(text_result.value());

  std::string raw;
  if (!base64_decode_strict(text.str(), raw)) co_return Error{"Invalid device key"};
  if (raw.size() != SecretKey32::kSize) {
    wipe(raw);
    co_return Error{"Invalid device key length"};
  }
  SecretKey32 key;
  std::memcpy(key.data(), raw.data(), SecretKey32::kSize);
  wipe(raw);
  auto stored = cache().lock.with(kLockText, [&] { cache().key = key; });
  if (!stored) co_return stored.error();
  co_return key;
}

namespace testing {

void set_key_store(std::shared_ptr<KeyStore> store) {
  std::lock_guard<std::mutex> g(store_slot_lock());
  store_slot() = std::move(store);
}

void reset_device_key_state() {
  cache().lock.clear_poison_for_tests();
  init_lock().clear_poison_for_tests();
  (void)cache().lock.with(kLockText, [] { cache().key.reset(); });
}

void poison_device_key_cache() { cache().lock.poison(); }

}  // namespace testing

}  // namespace zelvik::viettel
