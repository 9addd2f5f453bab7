// The device key in a real Secret Service (gnome-keyring in a private D-Bus
// session, see keyring_env.sh). Entries are planted and read with secret-tool.
// Also against a service that owns the name and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include "test_util.h"
#include "viettel/device.h"
#include "viettel/device_key.h"
#include "viettel/viettel_commands.h"

using namespace zelvik;
using namespace zelvik::viettel;
using viettel_test::run_command;
using viettel_test::run_sync;

namespace {

const char* kAliceSecret = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const char* kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

std::string lookup(const std::string& identifier) {
  return run_command("secret-tool lookup service '" + identifier +
                     ".viettel.v1' account installation-key 2>/dev/null");
}

void plant(const std::string& identifier, const std::string& secret) {
  int rc = 0;
  run_command("printf %s '" + secret + "' | secret-tool store --label=planted service '" +
                  identifier + ".viettel.v1' account installation-key",
              &rc);
  ASSERT_EQ(rc, 0);
}

void clear_entry(const std::string& identifier) {
  run_command("secret-tool clear service '" + identifier +
              ".viettel.v1' account installation-key 2>/dev/null");
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viettel::testing::set_key_store(nullptr);
    viettel::testing::reset_device_key_state();
    root = std::getenv("ZELVIK_TEST_ROOT") ? std::getenv("ZELVIK_TEST_ROOT") : "/tmp";
    const std::string id = "com.zelvik.nativeshell.p." + random_hex(16);
    env = ProfileEnv{id, std::filesystem::path(root) / "data" / id};
  }
  void TearDown() override { viettel::testing::reset_device_key_state(); }
  std::filesystem::path marker() const { return env.data_dir / "viettel_installation_v1"; }
  void make_marker() {
    std::filesystem::create_directories(env.data_dir);
    std::ofstream(marker()) << "x";
  }

  std::string root;
  ProfileEnv env;
};

}  // namespace

TEST_F(KeyringTest, FreshProfileStoresBase64SecretAndMarker) {
  auto id = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(id.ok()) << id.error_text();
  const std::string secret = lookup(env.identifier);
  ASSERT_EQ(secret.size(), 44u);
  EXPECT_EQ(viettel_test::read_file(marker()), (*id)["installation_id"].get<std::string>());
  // The secret never lands on disk in plain text: the keyring files are encrypted.
  EXPECT_FALSE(viettel_test::any_file_contains(root, secret));

  // A new process (empty cache) reads the same key back.
  viettel::testing::reset_device_key_state();
  auto again = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

TEST_F(KeyringTest, PlantedEntryIsUsedAsIs) {
  plant(env.identifier, kAliceSecret);
  make_marker();
  auto id = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(id.ok()) << id.error_text();
  EXPECT_EQ((*id)["public_key"], kAlicePublic);
}

TEST_F(KeyringTest, MissingMarkerOrEntryMakesANewIdentity) {
  plant(env.identifier, kAliceSecret);  // no marker: replaced
  auto id = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(id.ok());
  EXPECT_NE((*id)["public_key"], kAlicePublic);
  EXPECT_NE(lookup(env.identifier), kAliceSecret);

  viettel::testing::reset_device_key_state();
  clear_entry(env.identifier);  // marker present, entry gone
  auto fresh = run_sync(viettel_device_identity(env));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(viettel_test::read_file(marker()), (*fresh)["installation_id"].get<std::string>());
}

TEST_F(KeyringTest, MalformedEntriesFailEveryTime) {
  make_marker();
  struct Case {
    const char* secret;
    const char* error;
  } cases[] = {{"abc", "Invalid device key"},
               {"AAAAAAAAAAAAAAAAAAAAAA==", "Invalid device key length"}};
  for (const auto& c : cases) {
    plant(env.identifier, c.secret);
    for (int i = 0; i < 2; ++i) {
      auto r = run_sync(viettel_device_identity(env));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), c.error);
    }
    viettel::testing::reset_device_key_state();
  }
}

TEST_F(KeyringTest, ProfilesUseSeparateEntries) {
  ProfileEnv other{env.identifier + "x", env.data_dir.string() + "x"};
  auto a = run_sync(viettel_device_identity(env));
  viettel::testing::reset_device_key_state();
  auto b = run_sync(viettel_device_identity(other));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(lookup(env.identifier), lookup(other.identifier));
}

// Run after the login collection was locked (keyring mode, then locked by the test).
TEST_F(KeyringTest, LockedCollectionGivesStoreTexts) {
  plant(env.identifier, kAliceSecret);
  make_marker();
  int rc = 0;
  run_command(
      "dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login",
      &rc);
  ASSERT_EQ(rc, 0);
  auto r = run_sync(viettel_device_identity(env));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Device key store is locked or unavailable");

  viettel::testing::reset_device_key_state();
  std::filesystem::remove(marker());
  auto created = run_sync(viettel_device_identity(env));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error_text(), "Cannot persist device key");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(KeyringTest, NoSecretServiceGivesStoreTexts) {
  auto created = run_sync(viettel_device_identity(env));
  ASSERT_FALSE(created.ok());
  const std::string mode =
      std::getenv("ZELVIK_KEYRING_MODE") ? std::getenv("ZELVIK_KEYRING_MODE") : "nobus";
  if (mode == "absent") {
    EXPECT_EQ(created.error_text(), "Cannot persist device key");
    make_marker();
    viettel::testing::reset_device_key_state();
    EXPECT_EQ(run_sync(viettel_device_identity(env)).error_text(),
              "Device key store is locked or unavailable");
  } else {
    EXPECT_EQ(created.error_text(), "Secure key store unavailable");
  }
  // Nothing was written in place of the store.
  EXPECT_FALSE(std::filesystem::exists(marker()) && viettel_test::read_file(marker()) != "x");
  std::error_code ec;
  for (auto& f : std::filesystem::recursive_directory_iterator(root, ec)) {
    EXPECT_FALSE(f.is_regular_file() && f.path().filename() != "viettel_installation_v1" &&
                 f.path().filename() != "session.conf")
        << f.path();
  }
}

namespace {

// Runs identity calls side by side (the second waits for the identity lock
// while the first talks to the store); each answer, or a failure when the
// calls have not all ended by the deadline.
std::vector<Result<nlohmann::ordered_json>> side_by_side(const ProfileEnv& env, int n) {
  std::vector<std::future<std::optional<Result<nlohmann::ordered_json>>>> calls;
  for (int i = 0; i < n; ++i) {
    auto wrapped =
        [](ProfileEnv e) -> boost::asio::awaitable<std::optional<Result<nlohmann::ordered_json>>> {
      auto task = viettel_device_identity(e);
      co_return co_await std::move(task);
    };
    calls.push_back(
        boost::asio::co_spawn(zelvik::Runtime::get().io(), wrapped(env), boost::asio::use_future));
  }
  // Unbounded, each call would wait the bus's 25 s twice; the second one
  // that much again behind the first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::vector<Result<nlohmann::ordered_json>> out;
  for (auto& c : calls) {
    if (c.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "an identity call still waits for the Secret Service";
      std::fflush(nullptr);
      std::_Exit(1);  // the call cannot be abandoned otherwise
    }
    out.push_back(std::move(*c.get()));
  }
  return out;
}

}  // namespace

// Run with a Secret Service that owns its name and never answers (keyring_env.sh silent).
TEST_F(KeyringTest, SilentSecretServiceFailsWithinItsWait) {
  viettel::testing::set_key_store(make_secret_service_store(std::chrono::seconds(1)));
  struct Case {
    const char* label;
    bool marker;        // the key is read from the store; otherwise one is stored
    const char* error;  // the texts a store that does not answer gives
  } cases[] = {{"reading the key", true, "Device key store is locked or unavailable"},
               {"storing a new key", false, "Cannot persist device key"}};
  for (const auto& c : cases) {
    viettel::testing::reset_device_key_state();
    std::filesystem::remove(marker());
    if (c.marker) make_marker();
    for (auto& r : side_by_side(env, 2)) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error_text(), c.error) << c.label;
    }
    EXPECT_EQ(std::filesystem::exists(marker()), c.marker) << c.label;
  }
  viettel::testing::set_key_store(nullptr);
}
