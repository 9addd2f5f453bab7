// The check flow against the loopback feed, with recorded dialogs and a
// recorded install step: the modes' outcome dialogs, one check per process,
// download.lock, the pending update and the copy that may not update itself.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <future>

#include "runtime/runtime.h"
#include "support.h"
#include "update/failed_version.h"
#include "update/trial.h"

namespace zelvik::update {
namespace {

using namespace testing;
using nlohmann::json;

class Check : public ::testing::Test {
 protected:
  TempDir dir;
  FeedServer server{dir.path()};
  KeyPair key{dir.path(), "release"};
  fs::path archive = dir / "zelvik.tar.zst";
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
  std::shared_ptr<UpdateHost> host = std::make_shared<UpdateHost>();
  std::vector<std::string> shown;
  std::vector<std::string> installed;  // versions handed to the install step
  std::vector<bool> failed_before;     // what each install step was told of it
  Result<void> install_result = ok_result();
  std::mutex mu;

  void SetUp() override {
    write_file(archive, "release bytes");
    std::string signature = base64(key.sign(archive, "version:1.3.4"));
    feed(
        200,
        json{{"version", "1.3.4"},
             {"platforms",
              {{"linux-x86_64-tar", {{"url", server.base() + "/dl"}, {"signature", signature}}}}}});
    host->config.endpoint = server.base() + "/{{target}}/{{arch}}/latest.json";
    host->config.pubkey = key.pubkey_b64();
    host->config.current_version = "1.3.3";
    host->config.platform = Platform{"linux", "x86_64", "tar"};
    host->config.extra_ca_pem = e2e_ca_pem();
    host->layout = InstallLayout{dir / "root", dir / "root" / "app" / "zelvik_app"};
    host->updates_dir = [this]() -> Result<fs::path> {
      fs::create_directories(dir / "updates");
      return dir / "updates";
    };
    host->show_message = [this](std::string text) -> asio::awaitable<void> {
      std::lock_guard g(mu);
      shown.push_back(std::move(text));
      return sleep_for(std::chrono::milliseconds(0));
    };
    host->install = [this](PendingUpdate p, LockFile& lock) -> asio::awaitable<Result<void>> {
      EXPECT_TRUE(lock.is_open()) << "download.lock is held through the install step";
      EXPECT_EQ(contents(*p.file), "release bytes");
      installed.push_back(p.update.version);
      failed_before.push_back(p.failed_before);
      return result_now(install_result);
    };
  }

  static asio::awaitable<Result<void>> result_now(Result<void> r) { co_return r; }

  void feed(int status, const json& body) {
    server.set_routes(
        json{{"/linux/x86_64/latest.json", {{"status", status}, {"body", body.dump()}}},
             {"/dl", {{"status", 200}, {"file", archive.string()}}}});
  }

  void run_check(bool interactive) {
    std::promise<void> done;
    asio::co_spawn(Runtime::get().io(), run_update_check(state, host, interactive),
                   [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  void tell(std::optional<std::string> handed) {
    std::promise<void> done;
    asio::co_spawn(Runtime::get().io(), tell_roll_back(host, handed),
                   [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r["path"] == "/dl";
    return n;
  }
  std::size_t feed_requests() { return server.requests().size(); }
};

TEST_F(Check, NoNewerReleaseIsSaidOnlyWhenInteractive) {
  feed(204, "");
  run_check(true);
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{no_update_text("1.3.3")}));
  EXPECT_EQ(no_update_text("1.3.3"), "Bạn đang dùng Zelvik App 1.3.3. Chưa có phiên bản mới.");
  EXPECT_FALSE(state->checking.load());
}

TEST_F(Check, AFailureIsFramedWhenInteractiveAndQuietWhenSilent) {
  feed(500, "x");
  run_check(true);
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Chưa cập nhật được Zelvik.\nCould not fetch a valid release JSON from the "
                       "remote\n\nBạn vẫn có thể tiếp tục sử dụng và thử lại sau."}));
}

TEST_F(Check, AVerifiedDownloadBecomesPendingAndIsReusedWithoutTheFeed) {
  run_check(false);
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.4"}));
  EXPECT_EQ(feed_requests(), 2u);
  ASSERT_TRUE(state->pending.has_value());
  run_check(false);  // silent: the waiting update is left to the menu
  EXPECT_EQ(installed.size(), 1u);
  run_check(true);  // interactive: asked again, feed not asked
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.4", "1.3.4"}));
  EXPECT_EQ(feed_requests(), 2u);
  EXPECT_TRUE(shown.empty());
}

TEST_F(Check, AFailedInstallOfAFreshDownloadSpeaksInBothModes) {
  install_result = Error{"Hãy đóng các cửa sổ/profile Zelvik khác trước khi cài cập nhật."};
  run_check(false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Hãy đóng các cửa sổ/profile Zelvik khác trước khi cài cập nhật.");
  run_check(true);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1],
            failed_text("Hãy đóng các cửa sổ/profile Zelvik khác trước khi cài cập nhật."));
}

TEST_F(Check, AnUpdateThatCannotInstallStaysPendingAndFailsTheSameWayAgain) {
  const std::string text = "Không cài được cập nhật: invalid updater binary format";
  install_result = Error{text};
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{text}));
  ASSERT_TRUE(state->pending.has_value());
  run_check(false);  // silent: the waiting update is left to the menu
  run_check(true);   // the menu offers the same update again, the feed is not asked
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.4", "1.3.4"}));
  EXPECT_EQ(feed_requests(), 2u);
  EXPECT_EQ(shown, (std::vector<std::string>{text, failed_text(text)}));
  EXPECT_TRUE(state->pending.has_value());
}

TEST_F(Check, OneCheckPerProcess) {
  state->checking = true;
  run_check(true);
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{std::string(kBusyText)}));
  EXPECT_TRUE(state->checking.load()) << "the busy answer leaves the flag alone";
  EXPECT_EQ(feed_requests(), 0u);
}

TEST_F(Check, OneCheckPerInstallation) {
  fs::create_directories(dir / "updates");
  auto other = LockFile::open(dir / "updates" / "download.lock");
  ASSERT_TRUE(other && *other->try_exclusive());
  run_check(true);
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{std::string(kOtherWindowText)}));
  EXPECT_EQ(feed_requests(), 0u);
}

TEST_F(Check, ADownloadLockThatCannotBeOpenedHasItsOwnText) {
  fs::create_directories(dir / "updates" / "download.lock");  // a folder: not openable
  run_check(true);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Chưa cập nhật được Zelvik.\n", 0), 0u) << shown[0];
  EXPECT_EQ(shown[0].find(kOtherWindowText), std::string::npos);
}

TEST_F(Check, ACopyOutsideTheInstallLayoutTouchesNothing) {
  host->layout.reset();
  run_check(true);
  run_check(false);
  EXPECT_EQ(shown, (std::vector<std::string>{std::string(kNotSelfUpdatingText)}));
  EXPECT_EQ(feed_requests(), 0u);
  EXPECT_FALSE(fs::exists(dir / "updates"));
}

// A release that failed to start here is not offered again by the
// schedule; the menu still offers it, and the question says that it failed.
// Another version is offered again by both.
TEST_F(Check, AVersionThatFailedHereIsOfferedOnlyFromTheMenu) {
  ASSERT_TRUE(remember_failed_version(*host->updates_dir(),
                                      FailedVersion{"1.3.4+build.9", "Không cài được cập nhật: x"})
                  .ok());
  run_check(false);
  EXPECT_TRUE(installed.empty()) << "the silent check does not offer it again";
  EXPECT_EQ(downloads(), 0u) << "nor download it";
  EXPECT_EQ(feed_requests(), 1u);
  EXPECT_TRUE(shown.empty());
  run_check(true);
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.4"}));
  EXPECT_EQ(failed_before, (std::vector<bool>{true})) << "the question says it failed before";

  // The feed announces another version: offered again, silently too.
  state->pending.reset();
  ASSERT_TRUE(remember_failed_version(*host->updates_dir(), FailedVersion{"1.3.5", "y"}).ok());
  run_check(false);
  EXPECT_EQ(installed, (std::vector<std::string>{"1.3.4", "1.3.4"}));
  EXPECT_EQ(failed_before, (std::vector<bool>{true, false}));
}

// The roll-back's text is shown once, alone (as a silent check shows its
// texts): the one the process that went back handed over, else one a
// roll-back left unshown.
TEST_F(Check, ARollBackIsToldOnce) {
  const fs::path updates = *host->updates_dir();
  const std::string text = "Không cài được cập nhật: bản 1.3.4 không khởi động được";
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.4", text}).ok());
  tell(text);
  EXPECT_EQ(shown, (std::vector<std::string>{text}));
  EXPECT_TRUE(read_failed_version(updates)->told);
  tell(std::nullopt);
  EXPECT_EQ(shown.size(), 1u) << "told once";

  // The process that went back was killed before the old version was up:
  // the next start tells it.
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.4", text}).ok());
  tell(std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::string>{text, text}));
  tell(std::nullopt);
  EXPECT_EQ(shown.size(), 2u);

  // A record of the version that runs (it was kept when the old one did not
  // start either) is not told again.
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.3", text}).ok());
  tell(std::nullopt);
  EXPECT_EQ(shown.size(), 2u);
  // Nor is one that says both failed: the start of the version kept tells it.
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.4", "cả hai", false, true}).ok());
  tell(std::nullopt);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_FALSE(read_failed_version(updates)->told);
}

// The schedule's first step puts in order what kills left: the trees beside
// app/, and the temporary files of record writes killed before their rename
// (nothing else writes into the updates folder here to clear them).
TEST_F(Check, TheScheduleFirstPutsTheInstallationInOrder) {
  const fs::path updates = *host->updates_dir();
  make_tree(dir / "root" / "app", "1.3.3");
  make_tree(dir / "root" / "app.staging-aaaaaaaaaaaa", "1.3.4");
  write_file(dir / "root" / "app.staging-aaaaaaaaaaaa" / "STAGED", "");
  write_file(updates / ".tmpK1lled", "{");
  write_file(updates / "failed-version.json.keep", "x");
  // The updates folder of an old version that ran from app.prev/ during a
  // roll-back, left by a kill after the roll-back's end.
  make_tree(dir / "root" / "app.prev", "1.3.2");
  const fs::path old_folder = old_version_lock(*host->layout, updates).parent_path();
  write_file(old_folder / "installation.lock", "");
  std::promise<void> done;
  asio::co_spawn(Runtime::get().io(), put_installation_in_order(host),
                 [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(updates / ".tmpK1lled")) << "a stale temporary file goes";
  EXPECT_TRUE(fs::exists(updates / "failed-version.json.keep")) << "nothing else does";
  EXPECT_FALSE(fs::exists(dir / "root" / "app.staging-aaaaaaaaaaaa"));
  EXPECT_FALSE(fs::exists(old_folder)) << "the old version's left folder goes";
  EXPECT_TRUE(fs::exists(dir / "root" / "app" / "VERSION"));
  EXPECT_EQ(feed_requests(), 0u) << "no check yet";
}

TEST_F(Check, AnHttpDownloadIsRefused) {
  std::string signature = base64(key.sign(archive, "version:1.3.4"));
  feed(200,
       json{{"version", "1.3.4"},
            {"platforms",
             {{"linux-x86_64", {{"url", "http://127.0.0.1:1/dl"}, {"signature", signature}}}}}});
  run_check(true);
  EXPECT_EQ(shown, (std::vector<std::string>{failed_text(kHttpsOnly)}));
  EXPECT_FALSE(state->pending.has_value());
}

}  // namespace
}  // namespace zelvik::update
