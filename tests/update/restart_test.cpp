// Starting a process after an install and waiting until it is up: the
// handover it receives (installation.lock, the report socket, standard
// error), and each way a start can fail.
#include "update/restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "runtime/lock_file.h"
#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;

class Restart : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path lock_path = dir / "installation.lock";
  LockFile lock;
  void SetUp() override {
    auto l = LockFile::open(lock_path);
    ASSERT_TRUE(l.ok());
    lock = std::move(*l);
    auto taken = lock.try_exclusive();
    ASSERT_TRUE(taken.ok() && *taken);
  }
  fs::path script(const std::string& body) {
    fs::path p = dir / "start.sh";
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  // The probe writes on after it reported up: its whole record, once it is there.
  std::string probe_record(const fs::path& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text = read_file(out);
    while (!text.ends_with("done\n") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = read_file(out);
    }
    return text;
  }
  Result<void> start(const fs::path& exe, std::vector<std::string> args = {},
                     std::optional<std::string> notice = std::nullopt,
                     std::chrono::milliseconds limit = kStartLimit) {
    return start_and_confirm(StartRequest{exe, std::move(args), lock.fd(), notice, limit});
  }
};

TEST_F(Restart, AProcessThatTakesTheHandoverAndReportsUpIsConfirmed) {
  fs::path out = dir / "probe.txt";
  auto r = start(ZELVIK_RESTART_PROBE, {lock_path.string(), out.string()}, "the notice");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(probe_record(out),
            "fds=0 1 2 3 4 5\nenv=unset\nnotice_env=unset\nnotice=the notice\n"
            "report_cloexec=yes\nadopted=yes\nexclusive=yes\nreported=adopted\ndone\n");
}

TEST_F(Restart, AnotherLockFileIsNotAdopted) {
  fs::path out = dir / "probe.txt";
  write_file(dir / "other.lock", "");
  auto r = start(ZELVIK_RESTART_PROBE, {(dir / "other.lock").string(), out.string()});
  ASSERT_TRUE(r.ok()) << r.error_text();
  const std::string record = probe_record(out);
  EXPECT_NE(record.find("notice=none\nreport_cloexec=yes\nadopted=no\nexclusive=no\n"
                        "reported=not adopted\n"),
            std::string::npos)
      << record;
}

TEST_F(Restart, TheStartedProcessGetsTheArgumentsTheVariableAndTheLock) {
  fs::path out = dir / "seen.txt";
  auto exe = script(
      "ino=$(stat -L -c %i /proc/$$/fd/3)\n"
      "printf '%s|' \"$@\" > " +
      quote(out.string()) +
      "\n"
      "printf '\\n%s\\n%s\\n' \"$ZELVIK_RESTART_HANDOVER\" \"$ino\" >> " +
      quote(out.string()) + "\nprintf 'up\\n' >&4\n");
  auto r = start(exe, {"--profile", std::string(32, 'a'), "two words"});
  ASSERT_TRUE(r.ok()) << r.error_text();
  struct stat st;
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(read_file(out), "--profile|" + std::string(32, 'a') + "|two words|\nv1\n" +
                                std::to_string(st.st_ino) + "\n");
}

struct Failure {
  const char* name;
  const char* body;
  std::vector<const char*> parts;  // pieces of the error text
};

class FailedStart : public Restart, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedStart, IsReportedWithWhatTheProcessWrote) {
  auto r = start(script(GetParam().body), {}, std::nullopt, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  for (const char* part : GetParam().parts) {
    EXPECT_NE(r.error_text().find(part), std::string::npos) << r.error_text();
  }
  // Its lock is gone with it: this process alone holds installation.lock.
  auto again = lock.try_exclusive();
  EXPECT_TRUE(again.ok() && *again);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedStart,
    ::testing::Values(
        Failure{"exits_at_once",
                "echo 'first line' >&2\necho 'cannot start: no display' >&2\nexit 3\n",
                {"ended with exit code 3 before its window was up",
                 ": first line / cannot start: no display"}},
        Failure{
            "killed_by_a_signal", "kill -SEGV $$\n", {"ended by signal 11 (Segmentation fault)"}},
        Failure{"closes_the_socket_and_ends",
                "exec 4>&-\nsleep 0.2\nexit 0\n",
                {"ended with exit code 0"}},
        Failure{
            "writes_something_else", "printf 'down\\n' >&4\nexit 1\n", {"ended with exit code 1"}},
        Failure{"stays_silent",
                "echo waiting >&2\nexec sleep 60\n",
                {"did not report that its window was up within 1 s: waiting"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Restart, ASilentProcessIsKilled) {
  fs::path pid_file = dir / "pid";
  auto r = start(script("echo $$ > " + quote(pid_file.string()) + "\nexec sleep 60\n"), {},
                 std::nullopt, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the process is gone and reaped";
}

TEST_F(Restart, AMissingExecutableIsReportedAtOnce) {
  auto r = start(dir / "no-such-program");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("No such file or directory"), std::string::npos) << r.error_text();
}

}  // namespace
}  // namespace zelvik::update
