// Starting a process after an install and waiting until it is up: the
// handover it receives (installation.lock, the report socket, standard
// error), its progress reports against the silence and whole-start bounds,
// each way a start can fail, and the started process's own watch (an orphan
// lets the lock go; a hung start on trial ends itself).
#include "update/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "runtime/lock_file.h"
#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;

// The bounds and protocol of a start.
struct Bounds {
  std::chrono::milliseconds silence = kSilenceLimit;
  std::chrono::milliseconds whole = kWholeStartLimit;
  std::string_view protocol = kHandoverV2;
  bool kill_when_late = true;
};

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
                     std::optional<std::string> notice = std::nullopt, Bounds b = {}) {
    return start_and_confirm(StartRequest{exe, std::move(args), lock.fd(), notice, b.protocol,
                                          b.silence, b.whole, b.kill_when_late});
  }
  Result<StartOutcome> outcome(const fs::path& exe, Bounds b) {
    return start_process(StartRequest{
        exe, {}, lock.fd(), std::nullopt, b.protocol, b.silence, b.whole, b.kill_when_late});
  }
  // The pid a probe or script wrote, once it is there.
  pid_t pid_in(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text = read_file(file);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = read_file(file);
    }
    return static_cast<pid_t>(std::atoi(text.c_str() + (text.starts_with("pid=") ? 4 : 0)));
  }
};

using namespace std::chrono_literals;

// True when another open file of the lock can take it shared now.
bool shared_free(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool exclusive_free(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(Restart, AProcessThatTakesTheHandoverAndReportsUpIsConfirmed) {
  fs::path out = dir / "probe.txt";
  auto r = start(ZELVIK_RESTART_PROBE, {lock_path.string(), out.string()}, "the notice");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(probe_record(out),
            "fds=0 1 2 3 4 5\nprotocol=v2\nenv=unset\nnotice_env=unset\nnotice=the notice\n"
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
  EXPECT_EQ(read_file(out), "--profile|" + std::string(32, 'a') + "|two words|\nv2\n" +
                                std::to_string(st.st_ino) + "\n");
}

struct Failure {
  const char* name;
  const char* body;
  std::vector<const char*> parts;  // pieces of the error text
};

class FailedStart : public Restart, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedStart, IsReportedWithWhatTheProcessWrote) {
  auto r = start(script(GetParam().body), {}, std::nullopt, Bounds{1s, 1s});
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
                {"reported nothing for 1 s: waiting"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Restart, ASilentProcessIsKilled) {
  fs::path pid_file = dir / "pid";
  auto r = start(script("echo $$ > " + quote(pid_file.string()) + "\nexec sleep 60\n"), {},
                 std::nullopt, Bounds{1s, 1s});
  ASSERT_FALSE(r.ok());
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the process is gone and reaped";
}

// What a v2 start reports decides: a step resets the silence bound, the
// whole start has its own bound, and anything but the protocol's lines
// leaves the process to be judged by its end or the bounds.
struct Reports {
  const char* name;
  const char* body;
  Bounds bounds;
  StartOutcome::Kind kind;
  const char* text;  // a piece of the outcome's text ("" when up)
};

class ReportedStart : public Restart, public ::testing::WithParamInterface<Reports> {};

TEST_P(ReportedStart, IsJudgedByItsReports) {
  auto r = outcome(script(GetParam().body), GetParam().bounds);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->kind, GetParam().kind) << r->text;
  EXPECT_NE(r->text.find(GetParam().text), std::string::npos) << r->text;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReportedStart,
    ::testing::Values(
        Reports{"slow_with_steps_is_up",
                "for i in 1 2 3 4 5 6; do printf 'progress step-%s\\n' $i >&4; sleep 0.4; done\n"
                "printf 'up\\n' >&4\n",
                {1s, 20s},
                StartOutcome::Kind::kUp,
                ""},
        Reports{"silent_after_a_step",
                "printf 'progress context\\n' >&4\nexec sleep 60\n",
                {1s, 20s},
                StartOutcome::Kind::kLate,
                "reported nothing for 1 s (its last step: context)"},
        Reports{"steps_but_never_up",
                "while true; do printf 'progress busy\\n' >&4; sleep 0.2; done\n",
                {1s, 2s},
                StartOutcome::Kind::kLate,
                "was not up within 2 s (its last step: busy)"},
        Reports{"a_step_to_a_v1_installer_is_not_the_protocol",
                "printf 'progress context\\n' >&4\nprintf 'up\\n' >&4\nexec sleep 60\n",
                {1s, 1s, kHandoverV1},
                StartOutcome::Kind::kLate,
                "reported nothing for 1 s"},
        Reports{"a_step_with_a_bad_name_is_not_the_protocol",
                "printf 'progress two words\\n' >&4\nprintf 'up\\n' >&4\nsleep 0.3\nexit 4\n",
                {5s, 5s},
                StartOutcome::Kind::kEnded,
                "ended with exit code 4"},
        Reports{
            "v1_up", "printf 'up\\n' >&4\n", {1s, 1s, kHandoverV1}, StartOutcome::Kind::kUp, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// How a process ended is given as numbers too (the roll-back's texts name
// them), and a process left running after it was up can be waited for.
TEST_F(Restart, TheEndOfAStartedProcessIsKnownAndItCanBeWaitedFor) {
  const struct {
    const char* name;
    const char* body;
    int exit_code;
    int signal;
  } ended[] = {
      {"exits 3", "exit 3\n", 3, 0},
      {"crashes", "kill -SEGV $$\n", -1, SIGSEGV},
  };
  for (const auto& c : ended) {
    auto r = outcome(script(c.body), Bounds{5s, 5s});
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->kind, StartOutcome::Kind::kEnded) << c.name;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->signal, c.signal) << c.name;
  }
  const struct {
    const char* name;
    const char* after_up;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<ProcessEnd> end;  // none: still running at the limit
  } up[] = {
      {"ends with 7 after it was up", "sleep 0.3\nexit 7\n", 30s, ProcessEnd{7, 0}},
      {"aborts after it was up", "sleep 0.3\nkill -ABRT $$\n", std::nullopt,
       ProcessEnd{-1, SIGABRT}},
      {"stays up", "exec sleep 60\n", 300ms, std::nullopt},
  };
  for (const auto& c : up) {
    auto r = outcome(script(std::string("printf 'up\\n' >&4\nexec 4>&-\n") + c.after_up),
                     Bounds{5s, 5s, kHandoverV1});
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r->kind, StartOutcome::Kind::kUp) << c.name;
    ASSERT_GT(r->pid, 0) << c.name;
    auto end = wait_for_child(r->pid, c.limit);
    ASSERT_EQ(end.has_value(), c.end.has_value()) << c.name;
    if (end) {
      EXPECT_EQ(end->exit_code, c.end->exit_code) << c.name;
      EXPECT_EQ(end->signal, c.end->signal) << c.name;
    } else {
      EXPECT_EQ(::kill(r->pid, SIGKILL), 0) << c.name << ": it still runs";
      auto killed = wait_for_child(r->pid, std::nullopt);
      ASSERT_TRUE(killed) << c.name;
      EXPECT_EQ(killed->signal, SIGKILL) << c.name;
    }
  }
}

TEST_F(Restart, ALateProcessIsLeftRunningWhenAsked) {
  fs::path pid_file = dir / "pid";
  auto r = outcome(script("echo $$ > " + quote(pid_file.string()) + "\nexec sleep 60\n"),
                   Bounds{1s, 1s, kHandoverV2, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, StartOutcome::Kind::kLate);
  const pid_t pid = pid_in(pid_file);
  EXPECT_EQ(::kill(pid, 0), 0) << "it runs on";
  ::kill(pid, SIGKILL);
}

TEST_F(Restart, TheStartedProcessReportsItsStepsToAV2Installer) {
  // 8 s from start to up, a step each second: only the steps keep the start
  // within a silence bound of 5 s.
  fs::path out = dir / "probe.txt";
  auto r = start(ZELVIK_RESTART_PROBE, {lock_path.string(), out.string(), "slow"}, std::nullopt,
                 Bounds{5s, 30s});
  ASSERT_TRUE(r.ok()) << r.error_text();
}

TEST_F(Restart, AHungStartOnTrialEndsItselfAndTheInstallerSaysSo) {
  fs::path out = dir / "probe.txt";
  auto r = start(ZELVIK_RESTART_PROBE, {lock_path.string(), out.string(), "hung"}, std::nullopt,
                 Bounds{20s, 30s});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("ended with exit code 1 before its window was up: "
                                "Zelvik: the start reported no step for 1 s"),
            std::string::npos)
      << r.error_text();
}

// A start on trial that shows its fatal text is not ended by its watch while
// the user reads it: it ends by itself, with 0, once the box is closed.
TEST_F(Restart, AStartShowingItsFatalTextIsNotEndedByItsWatch) {
  fs::path out = dir / "probe.txt";
  auto got = start_process(StartRequest{ZELVIK_RESTART_PROBE,
                                        {lock_path.string(), out.string(), "fatal"},
                                        lock.fd(),
                                        std::nullopt,
                                        kHandoverV2,
                                        20s,
                                        30s});
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->kind, StartOutcome::Kind::kEnded);
  EXPECT_NE(got->text.find("ended with exit code 0 before its window was up"), std::string::npos)
      << got->text;
  EXPECT_EQ(got->text.find("reported no step"), std::string::npos) << got->text;
}

// A start that ends at its fatal box says whether the cause is its own or
// lies outside it (its display, its arguments), with either version of the
// handover: a start that judges an old version started with v1 learns it.
TEST_F(Restart, AFatalBoxOfAnOutsideCauseIsToldWithEitherVersion) {
  for (std::string_view protocol : {kHandoverV1, kHandoverV2}) {
    for (const char* mode : {"fatal", "fatal-outside"}) {
      SCOPED_TRACE(std::string(protocol) + " " + mode);
      fs::path out = dir / "probe.txt";
      auto got = start_process(StartRequest{ZELVIK_RESTART_PROBE,
                                            {lock_path.string(), out.string(), mode},
                                            lock.fd(),
                                            std::nullopt,
                                            protocol,
                                            20s,
                                            30s});
      ASSERT_TRUE(got.ok()) << got.error_text();
      EXPECT_EQ(got->kind, StartOutcome::Kind::kEnded);
      EXPECT_EQ(got->exit_code, 0);
      EXPECT_EQ(got->outside_end, std::string(mode) == "fatal-outside");
    }
  }
}

// What a process was started with (a lock a start hands across its exec)
// stays open in it but is close-on-exec once it has taken the handover: it
// never reaches the processes it starts.
TEST_F(Restart, WhatAProcessInheritsGoesNoFurther) {
  fs::path out = dir / "probe.txt";
  const int inherited = ::open(lock_path.c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(ZELVIK_RESTART_PROBE, ZELVIK_RESTART_PROBE, std::to_string(inherited).c_str(),
            out.c_str(), "inherited", nullptr);
    ::_exit(127);
  }
  ::close(inherited);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(read_file(out), "open=yes cloexec=yes\n");
}

TEST_F(Restart, AnOrphanLetsTheLockGoOnceItsInstallerIsGone) {
  // The installer is a process of its own here, killed while it waits.
  lock.close();
  fs::path out = dir / "probe.txt";
  const pid_t installer = ::fork();
  if (installer == 0) {
    auto own = LockFile::open(lock_path);
    if (!own || !own->try_exclusive().ok()) ::_exit(3);
    (void)start_process(StartRequest{ZELVIK_RESTART_PROBE,
                                     {lock_path.string(), out.string(), "orphan"},
                                     own->fd(),
                                     std::nullopt,
                                     kHandoverV2,
                                     60s,
                                     60s});
    ::_exit(0);
  }
  const pid_t probe = pid_in(out);
  ASSERT_GT(probe, 0);
  EXPECT_FALSE(shared_free(lock_path)) << "the installer and the probe hold it exclusively";
  ::kill(installer, SIGKILL);
  ::waitpid(installer, nullptr, 0);
  EXPECT_TRUE(within(1s, [&] { return shared_free(lock_path); }))
      << "the orphan turned it to shared at once";
  EXPECT_FALSE(exclusive_free(lock_path)) << "the orphan still holds it, shared";
  ::kill(probe, SIGKILL);
}

TEST_F(Restart, AnOrphanLetsTheLockGoAfterItsBoundWhileTheInstallerWaits) {
  fs::path out = dir / "probe.txt";
  std::optional<Result<StartOutcome>> got;
  std::thread installer([&] {
    got.emplace(start_process(StartRequest{ZELVIK_RESTART_PROBE,
                                           {lock_path.string(), out.string(), "orphan"},
                                           lock.fd(),
                                           std::nullopt,
                                           kHandoverV2,
                                           4s,
                                           4s}));
  });
  ASSERT_GT(pid_in(out), 0);
  EXPECT_FALSE(shared_free(lock_path)) << "held exclusively while the start is young";
  EXPECT_TRUE(within(3s, [&] { return shared_free(lock_path); }))
      << "turned to shared 2 s after the start, the installer still waiting";
  installer.join();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->kind, StartOutcome::Kind::kLate) << "the installer's own bound still holds";
}

TEST_F(Restart, AMissingExecutableIsReportedAtOnce) {
  auto r = start(dir / "no-such-program");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("No such file or directory"), std::string::npos) << r.error_text();
}

}  // namespace
}  // namespace zelvik::update
