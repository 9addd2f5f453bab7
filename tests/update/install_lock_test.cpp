#include "update/install_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "runtime/lock_file.h"
#include "support.h"
#include "tests/wait_until.h"

namespace fs = std::filesystem;
namespace au = zelvik::app_update;

namespace {

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Another process (util-linux flock) holding a lock on `file` until destroyed.
class FlockHolder {
 public:
  FlockHolder(const fs::path& file, const char* mode) {
    static int counter = 0;
    ready_ = fs::temp_directory_path() /
             ("zelvik-flock-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // The command runs once the lock is held; it marks that and then waits
    // for its standard input to close.
    pipe_ = ::popen(("exec flock -o " + std::string(mode) + " " + quoted(file) + " sh -c 'touch " +
                     ready_.string() + "; exec cat'")
                        .c_str(),
                    "w");
    EXPECT_TRUE(zelvik::test::wait_until([&] { return fs::exists(ready_); }))
        << "flock did not take " << file;
  }
  ~FlockHolder() {
    ::pclose(pipe_);
    fs::remove(ready_);
  }

 private:
  FILE* pipe_;
  fs::path ready_;
};

// Exit code of a non-blocking flock attempt from another process: 0 taken, 1 refused.
int other_process_can(const char* mode, const fs::path& file) {
  return WEXITSTATUS(
      ::system(("flock -n " + std::string(mode) + " " + quoted(file) + " true").c_str()));
}

class DataHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvik-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", tmpl, 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(InstallationKey, Sha256OfPathTextWithReplacement) {
  EXPECT_EQ(au::installation_key("/opt/Zelvik Shell/zelvik"),
            shell("printf '%s' '/opt/Zelvik Shell/zelvik' | sha256sum | cut -c1-64 | tr -d '\\n'"));
  EXPECT_EQ(au::installation_key("/opt/c\xe1\xbb\xad"
                                 "a h\xc3\xa0ng/z"),
            shell("printf '/opt/c\\341\\273\\255a h\\303\\240ng/z' | sha256sum | cut -c1-64 | tr "
                  "-d '\\n'"));
  // A byte that is not UTF-8 counts as U+FFFD.
  EXPECT_EQ(au::installation_key("/opt/\xff/z"),
            shell("printf '/opt/\\357\\277\\275/z' | sha256sum | cut -c1-64 | tr -d '\\n'"));
}

TEST_F(DataHome, UpdatesFolderOfThisExecutable) {
  auto dir = au::updates_dir();
  ASSERT_TRUE(dir.ok()) << dir.error_text();
  std::string exe = fs::canonical("/proc/self/exe").string();
  std::string key =
      shell("printf '%s' " + quoted(fs::path(exe)) + " | sha256sum | cut -c1-64 | tr -d '\\n'");
  EXPECT_EQ(*dir, root_ / "com.zelvik.nativeshell.updates" / key);
  EXPECT_TRUE(fs::is_directory(*dir));

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto none = au::updates_dir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error_text(), "Không tìm thấy thư mục dữ liệu.");
  // A start goes on without the lock (no install can make it either).
  auto wait = au::wait_installation_lock();
  ASSERT_TRUE(wait.ok()) << wait.error_text();
  EXPECT_FALSE(wait->held());
  EXPECT_NE(wait->why_not_held().find("Không tìm thấy thư mục dữ liệu."), std::string::npos);
  auto refused = au::take_exclusive_install_lock(*wait);
  ASSERT_FALSE(refused.ok()) << "a process without the lock never installs";
  EXPECT_EQ(refused.error_text().rfind("Không ghi được vào thư mục cập nhật của Zelvik", 0), 0u)
      << refused.error_text();
}

// An updates folder where installation.lock cannot be made (read-only) keeps
// no start from its window: it goes on without the lock. Where the file is
// there, a read-only open still locks it.
TEST_F(DataHome, AReadOnlyUpdatesFolderKeepsNoStartFromItsWindow) {
  auto dir = au::updates_dir();
  ASSERT_TRUE(dir.ok());
  auto start = [] {
    auto guard = au::wait_installation_lock();
    if (!guard) return "error: " + guard.error_text();
    return guard->held() ? std::string("held") : "without: " + guard->why_not_held();
  };
  std::string got = zelvik::update::testing::in_read_only(*dir, start);
  if (got == "skip") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(got.rfind("without: installation.lock: Read-only file system", 0), 0u) << got;
  std::ofstream(*dir / "installation.lock").close();
  EXPECT_EQ(zelvik::update::testing::in_read_only(*dir, start), "held");
}

TEST_F(DataHome, StartWaitsForAnInstallThenGivesUp) {
  auto dir = au::updates_dir();
  ASSERT_TRUE(dir.ok());
  const auto lock = *dir / "installation.lock";
  {
    FlockHolder install(lock, "-x");
    auto r = au::wait_installation_lock();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Zelvik đang cài cập nhật. Hãy mở lại sau khi hoàn tất.");
  }
  auto r = au::wait_installation_lock();
  ASSERT_TRUE(r.ok()) << r.error_text();
  // Held shared: other processes may share it, an installer may not take it.
  EXPECT_EQ(other_process_can("-s", lock), 0);
  EXPECT_EQ(other_process_can("-x", lock), 1);
}

TEST_F(DataHome, ExclusiveOnlyWhenAlone) {
  auto dir = au::updates_dir();
  ASSERT_TRUE(dir.ok());
  const auto lock = *dir / "installation.lock";
  auto mine = au::wait_installation_lock();
  ASSERT_TRUE(mine.ok());
  {
    FlockHolder other_profile(lock, "-s");
    auto r = au::take_exclusive_install_lock(*mine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(),
              "Hãy đóng các cửa sổ/profile Zelvik khác rồi chọn Kiểm tra cập nhật để cài lại.");
  }
  // The shared lock was taken back.
  EXPECT_EQ(other_process_can("-x", lock), 1);
  EXPECT_EQ(other_process_can("-s", lock), 0);

  ASSERT_TRUE(au::take_exclusive_install_lock(*mine).ok());
  EXPECT_EQ(other_process_can("-s", lock), 1);
  ASSERT_TRUE(au::restore_shared_install_lock(*mine).ok());
  EXPECT_EQ(other_process_can("-s", lock), 0);
  EXPECT_EQ(other_process_can("-x", lock), 1);

  mine->poison();
  EXPECT_EQ(au::take_exclusive_install_lock(*mine).error_text(),
            "Không kiểm tra được cửa sổ Zelvik.");
  EXPECT_EQ(au::restore_shared_install_lock(*mine).error_text(), "Update lock poisoned");
}

TEST_F(DataHome, ScanFindsOnlyOtherRunningProfiles) {
  const std::string self = "com.zelvik.nativeshell.p.0123456789abcdef0123456789abcdef";
  auto make = [&](const std::string& name) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "instance.lock");
    return root_ / name / "instance.lock";
  };
  // Held, but not profile folders of this installation (or our own folder).
  FlockHolder own(make(self), "-x");
  FlockHolder updates(make("com.zelvik.nativeshell.updates"), "-x");
  FlockHolder upper(make("COM.ZELVIK.NATIVESHELL"), "-x");
  FlockHolder longer(make("com.zelvik.nativeshellx"), "-x");
  FlockHolder not_utf8(make("com.zelvik.nativeshell.p.\xff"), "-x");
  // Profile folders that are not running.
  make("com.zelvik.nativeshell");
  fs::create_directories(root_ / "com.zelvik.nativeshell.p.nolock");
  std::ofstream(root_ / "com.zelvik.nativeshell.p.file");

  auto r = au::scan_profile_instance_locks(self);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_FALSE(*r);
  // The probe took and released the idle lock: it is still free.
  EXPECT_EQ(other_process_can("-x", root_ / "com.zelvik.nativeshell" / "instance.lock"), 0);

  {
    FlockHolder bare(make("com.zelvik.nativeshell.p."), "-x");
    auto running = au::scan_profile_instance_locks(self);
    ASSERT_TRUE(running.ok());
    EXPECT_TRUE(*running);
  }
  {
    // Seen from another profile, the default profile's running process counts.
    FlockHolder def(root_ / "com.zelvik.nativeshell" / "instance.lock", "-x");
    EXPECT_TRUE(*au::scan_profile_instance_locks(self));
    // Seen from the default profile, the selected profile's process counts.
    EXPECT_TRUE(*au::scan_profile_instance_locks("com.zelvik.nativeshell"));
  }
}

}  // namespace
