// Loading and creating the device key, against an in-memory credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "test_util.h"
#include "viettel/device.h"
#include "viettel/device_key.h"
#include "viettel/viettel_commands.h"

using namespace zelvik;
using namespace zelvik::viettel;
using viettel_test::run_sync;

namespace {

class FakeStore : public KeyStore {
 public:
  std::map<std::string, std::string> entries;
  bool refuse = false, fail_read = false, fail_write = false;
  int reads = 0, writes = 0;
  std::mutex m;

  bool open_entry(const std::string&, const std::string&) override { return !refuse; }
  Lookup read(const std::string& service, const std::string& account, std::string& out) override {
    std::lock_guard<std::mutex> g(m);
    ++reads;
    if (fail_read) return Lookup::kFailed;
    auto it = entries.find(service + "|" + account);
    if (it == entries.end()) return Lookup::kNotFound;
    out = it->second;
    return Lookup::kFound;
  }
  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::lock_guard<std::mutex> g(m);
    ++writes;
    if (fail_write) return false;
    entries[service + "|" + account] = secret;
    return true;
  }
};

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viettel::testing::reset_device_key_state();
    store = std::make_shared<FakeStore>();
    viettel::testing::set_key_store(store);
    dir = viettel_test::temp_dir("identity");
    env = ProfileEnv{"com.zelvik.nativeshell", dir / "com.zelvik.nativeshell"};
  }
  void TearDown() override {
    viettel::testing::set_key_store(nullptr);
    viettel::testing::reset_device_key_state();
    std::filesystem::remove_all(dir);
  }
  std::string entry_key() const { return env.identifier + ".viettel.v1|installation-key"; }
  std::filesystem::path marker() const { return env.data_dir / "viettel_installation_v1"; }

  std::shared_ptr<FakeStore> store;
  std::filesystem::path dir;
  ProfileEnv env;
};

}  // namespace

TEST_F(DeviceKeyTest, FreshProfileCreatesKeyEntryAndMarker) {
  auto id = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(id.ok()) << id.error_text();
  const std::string secret = store->entries.at(entry_key());
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(viettel_test::read_file(marker()), (*id)["installation_id"].get<std::string>());
  EXPECT_EQ(id->dump().rfind("{\"installation_id\":", 0), 0u);
  EXPECT_EQ((*id)["installation_id"], sha256_hex((*id)["public_key"].get<std::string>()));

  // Served from the cache afterwards: the store is not consulted again.
  const int reads = store->reads, writes = store->writes;
  store->entries.clear();
  std::filesystem::remove(marker());
  auto again = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(store->reads, reads);
  EXPECT_EQ(store->writes, writes);
}

TEST_F(DeviceKeyTest, StateTable) {
  const std::string rfc_secret = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";  // RFC 7748 Alice
  struct Case {
    const char* name;
    bool marker;
    std::optional<std::string> entry;
    bool fail_read;
    std::string error;  // empty: success
    bool same_key;      // the planted key is returned
  } cases[] = {
      {"both present", true, rfc_secret, false, "", true},
      {"marker only", true, std::nullopt, false, "", false},
      {"entry only", false, rfc_secret, false, "", false},
      {"store unreadable", true, rfc_secret, true, "Device key store is locked or unavailable",
       false},
      {"not base64", true, std::string("abc"), false, "Invalid device key", false},
      {"16 bytes", true, std::string("AAAAAAAAAAAAAAAAAAAAAA=="), false,
       "Invalid device key length", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viettel::testing::reset_device_key_state();
    store->entries.clear();
    store->fail_read = c.fail_read;
    std::filesystem::remove_all(env.data_dir);
    if (c.marker) {
      std::filesystem::create_directories(env.data_dir);
      std::ofstream(marker()) << "old";
    }
    if (c.entry) store->entries[entry_key()] = *c.entry;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto id = run_sync(viettel_device_identity(env));
      if (!c.error.empty()) {
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error_text(), c.error);
        continue;
      }
      ASSERT_TRUE(id.ok()) << id.error_text();
      EXPECT_EQ((*id)["public_key"] == "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", c.same_key);
      EXPECT_EQ(viettel_test::read_file(marker()) == (*id)["installation_id"].get<std::string>(),
                c.same_key ? false : true);
      if (!c.same_key) {
        EXPECT_NE(store->entries.at(entry_key()), rfc_secret);
      }
    }
  }
}

TEST_F(DeviceKeyTest, FailuresOfTheStoreAndFolder) {
  store->refuse = true;
  EXPECT_EQ(run_sync(viettel_device_identity(env)).error_text(), "Secure key store unavailable");
  store->refuse = false;
  store->fail_write = true;
  EXPECT_EQ(run_sync(viettel_device_identity(env)).error_text(), "Cannot persist device key");
  EXPECT_FALSE(std::filesystem::exists(env.data_dir));
  store->fail_write = false;
  EXPECT_EQ(run_sync(viettel_device_identity(ProfileEnv{env.identifier, ""})).error_text(),
            "App data unavailable");
  // A regular file where the data folder should be.
  std::ofstream(dir / "blocked") << "x";
  EXPECT_EQ(run_sync(viettel_device_identity(ProfileEnv{env.identifier, dir / "blocked" / "p"}))
                .error_text(),
            "Cannot create app data");
  // A FIFO where the marker belongs is not replaced.
  store->entries.clear();
  std::filesystem::create_directories(env.data_dir);
  ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
  EXPECT_EQ(run_sync(viettel_device_identity(env)).error_text(), "Cannot persist installation ID");
  EXPECT_TRUE(std::filesystem::is_fifo(marker()));
  viettel::testing::poison_device_key_cache();
  EXPECT_EQ(run_sync(viettel_device_identity(env)).error_text(), "Identity lock");
}

TEST_F(DeviceKeyTest, ProfilesHaveSeparateIdentities) {
  auto a = run_sync(viettel_device_identity(env));
  viettel::testing::reset_device_key_state();
  ProfileEnv other{"com.zelvik.nativeshell.p.0123456789abcdef0123456789abcdef",
                   dir / "com.zelvik.nativeshell.p.0123456789abcdef0123456789abcdef"};
  auto b = run_sync(viettel_device_identity(other));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store->entries.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(other.data_dir / "viettel_installation_v1"));
}

TEST_F(DeviceKeyTest, ConcurrentLoadsAgreeOnOneKey) {
  std::vector<std::future<Result<nlohmann::ordered_json>>> futures;
  for (int i = 0; i < 6; ++i) {
    futures.push_back(
        std::async(std::launch::async, [this] { return run_sync(viettel_device_identity(env)); }));
  }
  std::set<std::string> ids;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    ids.insert((*r)["installation_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(store->writes, 1);
}
