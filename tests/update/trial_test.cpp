// A fresh tree on trial: each start takes a try, a start that did not run
// gives it back, a tree that proved itself leaves its trial, a tree whose
// tries are used up goes back to app.prev only while no other process of the
// installation runs or starts and only for good once the old version is up,
// and a process killed at each step of a trial start leaves a tree that
// starts.
#include "update/trial.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "support.h"
#include "update/failed_version.h"
#include "update/install_lock.h"

namespace zelvik::update {
namespace {

using namespace testing;

class Trial : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "root";
  fs::path updates = dir / "updates";
  InstallLayout layout;
  // What the fake start of the old version answers, and the requests it got.
  std::optional<Result<StartOutcome>> answer;
  std::vector<StartRequest> starts;

  void SetUp() override {
    make_tree(root / "app.prev", "1.3.3");
    make_tree(root / "app", "1.3.4");
    write_file(root / "app" / "TRIAL", "2\n");
    fs::create_directories(updates);
    auto l = detect_layout(root / "app" / "zelvik_app");
    ASSERT_TRUE(l);
    layout = *l;
  }
  fs::path exe() const { return root / "app" / "zelvik_app"; }
  TrialTry take() {
    auto t = take_try(layout, exe());
    EXPECT_TRUE(t.ok()) << t.error_text();
    return t.ok() ? std::move(*t) : TrialTry{};
  }
  std::string tries(const std::string& tree = "app") const {
    return read_file(root / tree / "TRIAL");
  }
  std::string version_of(const std::string& sub) const {
    std::string v = read_file(root / sub / "VERSION");
    return v.empty() ? v : v.substr(0, v.size() - 1);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TrialStartEnv env(TrialObserver observer = {}) {
    TrialStartEnv e;
    e.layout = layout;
    e.executable = exe();
    e.updates_folder = updates;
    e.args = {"--profile", std::string(32, 'a')};
    e.start = [this](const StartRequest& r) -> Result<StartOutcome> {
      starts.push_back(r);
      if (answer) return *answer;
      return StartOutcome{StartOutcome::Kind::kUp, ""};
    };
    e.observer = std::move(observer);
    e.lock_wait = std::chrono::milliseconds(300);
    return e;
  }
  fs::path lock_path() const { return updates / "installation.lock"; }
  // True when installation.lock can be had exclusively by someone else now.
  bool lock_free() const {
    auto other = LockFile::open(lock_path());
    auto taken = other->try_exclusive();
    return taken.ok() && *taken;
  }
};

TEST_F(Trial, EachStartTakesATryUntilNoneIsLeft) {
  TrialTry first = take();
  EXPECT_EQ(first.kind, TrialTry::Kind::kOnTrial);
  EXPECT_EQ(first.tries_left, 1);
  EXPECT_EQ(tries(), "1\n");
  TrialTry second = take();
  EXPECT_EQ(second.kind, TrialTry::Kind::kOnTrial);
  EXPECT_EQ(tries(), "0\n");
  EXPECT_EQ(take().kind, TrialTry::Kind::kUsedUp);
  EXPECT_EQ(tries(), "0\n") << "a start that finds none left takes nothing";
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL.tmp"));
}

TEST_F(Trial, AStartThatDidNotRunGivesItsTryBack) {
  TrialTry t = take();
  ASSERT_TRUE(give_back_try(t).ok());
  EXPECT_EQ(tries(), "2\n");
  // Never beyond the tries a fresh tree gets.
  ASSERT_TRUE(give_back_try(t).ok());
  EXPECT_EQ(tries(), "2\n");
}

TEST_F(Trial, ATreeThatProvedItselfLeavesItsTrial) {
  TrialTry t = take();
  write_file(root / "app" / "TRIAL.tmp", "1\n");  // left by a start killed mid-write
  ASSERT_TRUE(end_trial_of(t).ok());
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL"));
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL.tmp"));
  EXPECT_EQ(take().kind, TrialTry::Kind::kNotOnTrial);
  ASSERT_TRUE(give_back_try(t).ok());
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL")) << "a try given back later changes nothing";
}

TEST_F(Trial, OnlyTheRunningTreeCountsAndWhatIsNoCountIsNoneLeft) {
  const struct {
    const char* name;
    std::function<void(const fs::path& trial)> make;  // nullptr: no TRIAL
    bool other_executable;
    TrialTry::Kind kind;
  } cases[] = {
      {"no marker", nullptr, false, TrialTry::Kind::kNotOnTrial},
      {"another tree's executable", [](const fs::path& t) { write_file(t, "2\n"); }, true,
       TrialTry::Kind::kNotOnTrial},
      {"not a number", [](const fs::path& t) { write_file(t, "x\n"); }, false,
       TrialTry::Kind::kUsedUp},
      {"empty", [](const fs::path& t) { write_file(t, ""); }, false, TrialTry::Kind::kUsedUp},
      {"two digits", [](const fs::path& t) { write_file(t, "12\n"); }, false,
       TrialTry::Kind::kUsedUp},
      // Neither can hold a count: judged, never passed over at every start.
      {"a link to a count",
       [](const fs::path& t) {
         write_file(t.parent_path() / "count", "2\n");
         fs::create_symlink("count", t);
       },
       false, TrialTry::Kind::kUsedUp},
      {"a folder", [](const fs::path& t) { fs::create_directories(t / "inside"); }, false,
       TrialTry::Kind::kUsedUp},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "app" / "TRIAL");
    if (c.make) c.make(root / "app" / "TRIAL");
    auto t = take_try(layout, c.other_executable ? root / "app.prev" / "zelvik_app" : exe());
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error_text();
    EXPECT_EQ(t->kind, c.kind) << c.name;
    if (c.kind == TrialTry::Kind::kUsedUp) {
      // Its trial can be ended, whatever stands in the marker's place.
      ASSERT_TRUE(end_trial_of(*t).ok()) << c.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / "app" / "TRIAL"))) << c.name;
    }
  }
}

TEST_F(Trial, StartsAtOnceCountEveryTry) {
  write_file(root / "app" / "TRIAL", "9\n");
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto t = take_try(layout, exe());
      ::_exit(t.ok() && t->kind == TrialTry::Kind::kOnTrial ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(tries(), "1\n");
}

TEST_F(Trial, AStartOnTrialHoldsTheInstallationLockSharedFromItsTry) {
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kRun);
  EXPECT_TRUE(t.on_trial);
  EXPECT_EQ(tries(), "1\n");
  ASSERT_TRUE(t.lock);
  EXPECT_FALSE(lock_free()) << "no other start may judge while this one runs";
  auto shared = LockFile::open(lock_path());
  auto taken = shared->try_shared();
  EXPECT_TRUE(taken.ok() && *taken) << "other processes of the installation still start";
  t.lock.reset();
  shared->close();
  EXPECT_TRUE(lock_free());

  // A copy not on trial takes no lock here (its start takes it later).
  fs::remove(root / "app" / "TRIAL");
  auto plain = run_trial_start(env());
  EXPECT_EQ(plain.next, TrialStart::Next::kRun);
  EXPECT_FALSE(plain.on_trial);
  EXPECT_FALSE(plain.lock);
}

// Two starts at once with one try left: the first is held right after its
// try, before it has taken anything else; the second finds no try left and
// must not go back under it.
TEST_F(Trial, NoStartGoesBackWhileAnotherIsBetweenItsTryAndItsWindow) {
  write_file(root / "app" / "TRIAL", "1\n");
  int counted[2], go_on[2];
  ASSERT_EQ(::pipe(counted), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(counted[0]);
    ::close(go_on[1]);  // the parent's end going away lets it go on too
    auto t = run_trial_start(env([&](TrialStep step) {
      if (step != TrialStep::kTryTaken) return;
      char c = 1;
      (void)!::write(counted[1], &c, 1);
      (void)!::read(go_on[0], &c, 1);  // until the parent's end closes
    }));
    ::_exit(t.next == TrialStart::Next::kRun && t.on_trial ? 0 : 1);
  }
  ::close(counted[1]);
  ::close(go_on[0]);
  // However this test ends, the first start goes on and is waited for.
  struct Release {
    int fd;
    pid_t pid;
    int status = 0;
    void operator()() {
      if (fd < 0) return;
      ::close(fd);
      fd = -1;
      ::waitpid(pid, &status, 0);
    }
    ~Release() { (*this)(); }
  } release{go_on[1], first};
  char c;
  ASSERT_EQ(::read(counted[0], &c, 1), 1);
  ::close(counted[0]);
  EXPECT_EQ(tries(), "0\n");

  auto second = run_trial_start(env());
  EXPECT_EQ(second.next, TrialStart::Next::kRun) << second.fatal.value_or("");
  EXPECT_FALSE(second.on_trial) << "it runs the version without judging it";
  EXPECT_TRUE(starts.empty()) << "nothing was started in its place";
  EXPECT_EQ(version_of("app"), "1.3.4") << "the first start's tree stays";
  EXPECT_EQ(version_of("app.prev"), "1.3.3");
  EXPECT_EQ(tries(), "0\n");
  ASSERT_TRUE(second.lock) << "it holds the lock shared again, as every running process";
  second.lock.reset();

  release();
  EXPECT_TRUE(WIFEXITED(release.status) && WEXITSTATUS(release.status) == 0)
      << "the first start goes on on trial";

  // Once nobody runs, the next start judges.
  auto third = run_trial_start(env());
  EXPECT_EQ(third.next, TrialStart::Next::kEnd);
  EXPECT_EQ(version_of("app"), "1.3.3");
}

TEST_F(Trial, AStartWhoseTreeWasSwappedOutStartsTheTreeInApp) {
  auto e = env();
  e.executable = root / "app.prev" / "zelvik_app";  // the tree it was started from
  auto t = run_trial_start(e);
  EXPECT_EQ(t.next, TrialStart::Next::kRestart);
  EXPECT_EQ(tries(), "2\n") << "it took no try of the tree it does not run";
}

TEST_F(Trial, AStartAnInstallerWaitsForNeverJudges) {
  write_file(root / "app" / "TRIAL", "0\n");
  auto e = env();
  e.handed_lock = true;
  auto t = run_trial_start(e);
  EXPECT_EQ(t.next, TrialStart::Next::kRun);
  EXPECT_FALSE(t.lock) << "the handed lock is its lock";
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(version_of("app"), "1.3.4");
}

TEST_F(Trial, AStartDuringAnInstallSaysSo) {
  auto installer = LockFile::open(lock_path());
  ASSERT_TRUE(installer->try_exclusive().value());
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kFatal);
  EXPECT_EQ(t.fatal.value_or(""), app_update::kInstallRunning);
  EXPECT_EQ(tries(), "2\n") << "no try was taken";
}

// No try left and nobody else running: back to app.prev/, removed for good
// only once the old version is up; when it does not start, the tree that was
// on trial is kept.
TEST_F(Trial, NoTryLeftGoesBackOnlyToATreeThatStarts) {
  const std::string failed_text =
      "Không cài được cập nhật: bản 1.3.4 không khởi động được nên Zelvik đã quay lại bản 1.3.3 "
      "(2 lần mở gần nhất của bản này đều dừng trước khi chạy được " +
      std::to_string(kTrialGood.count()) + " giây)";
  const struct {
    const char* name;
    std::optional<Result<StartOutcome>> answer;
    TrialStart::Next next;
    const char* app;   // version in app/ afterwards
    const char* prev;  // in app.prev/ ("" when gone)
    const char* fatal_part;
  } cases[] = {
      {"the old version comes up", std::nullopt, TrialStart::Next::kEnd, "1.3.3", "", nullptr},
      {"it is not up within the bound",
       Result<StartOutcome>(StartOutcome{StartOutcome::Kind::kLate, "not up within 90 s"}),
       TrialStart::Next::kEnd, "1.3.3", "1.3.4", nullptr},
      {"it exits before it is up",
       Result<StartOutcome>(StartOutcome{StartOutcome::Kind::kEnded,
                                         "the new process ended with exit code 1 before its "
                                         "window was up"}),
       TrialStart::Next::kFatal, "1.3.4", "1.3.3",
       "và bản 1.3.3 trước đó cũng không khởi động được (the new process ended with exit code 1 "
       "before its window was up) nên Zelvik giữ lại bản 1.3.4"},
      {"it cannot be started", Result<StartOutcome>(Error{"Exec format error (os error 8)"}),
       TrialStart::Next::kFatal, "1.3.4", "1.3.3", "(Exec format error (os error 8))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove(updates / kFailedVersionFile);
    SetUp();
    write_file(root / "app" / "TRIAL", "0\n");
    answer = c.answer;
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, c.next);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].executable, exe());
    EXPECT_EQ(starts[0].args, env().args) << "with the same arguments";
    EXPECT_EQ(starts[0].protocol, kHandoverV1) << "every version answers v1";
    EXPECT_EQ(starts[0].notice.value_or(""), failed_text);
    EXPECT_EQ(version_of("app"), c.app);
    if (*c.prev) {
      EXPECT_EQ(version_of("app.prev"), c.prev);
    } else {
      EXPECT_EQ(entries(), (std::vector<std::string>{"app"})) << "the failed tree is gone";
    }
    EXPECT_FALSE(fs::exists(root / "app" / "TRIAL")) << "app/ is off trial";
    EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL")) << "app.prev/ is off trial";
    if (c.fatal_part) {
      EXPECT_NE(t.fatal.value_or("").find(c.fatal_part), std::string::npos) << t.fatal.value_or("");
      EXPECT_EQ(t.fatal.value_or("").rfind("Không cài được cập nhật: bản 1.3.4 không khởi động "
                                           "được (2 lần mở gần nhất",
                                           0),
                0u)
          << t.fatal.value_or("");
      EXPECT_TRUE(lock_free() == false) << "it keeps its lock shared";
      t.lock.reset();
    }
    auto failed = read_failed_version(updates);
    ASSERT_TRUE(failed) << "the failed version is remembered";
    EXPECT_EQ(failed->version, "1.3.4");
    EXPECT_EQ(failed->notice, failed_text);
    EXPECT_EQ(failed->told, c.fatal_part != nullptr) << "told by this start's own box";
  }
}

TEST_F(Trial, WithoutAPreviousTreeTheTreeStaysAndItsTrialEnds) {
  fs::remove_all(root / "app.prev");
  write_file(root / "app" / "TRIAL", "0\n");
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kRun);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(version_of("app"), "1.3.4");
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL"));
}

TEST_F(Trial, AStartThatFindsAnotherWentBackFirstChangesNothing) {
  write_file(root / "app" / "TRIAL", "0\n");
  TrialTry t = take();
  fs::rename(root / "app", root / "app.failed");
  fs::rename(root / "app.prev", root / "app");
  auto back = swap_back_trial(layout, t);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error_text(), "another start went back already");
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_TRUE(fs::exists(root / "app.failed"));
}

// A process killed at each step of a trial start: app/ holds a tree that
// starts, and the next start goes on from what was left.
struct Kill {
  TrialStep step;
  const char* tries_before;
  bool old_starts;                // what the old version does after the swap
  const char* version_after;      // of app/
  const char* tries_after;        // "" when app/ is not on trial
  TrialTry::Kind next;            // what the next start of app/ finds
  std::vector<std::string> left;  // after recover_trees
};

class KilledTrialStart : public Trial, public ::testing::WithParamInterface<Kill> {};

TEST_P(KilledTrialStart, LeavesATreeThatStarts) {
  const Kill& k = GetParam();
  write_file(root / "app" / "TRIAL", k.tries_before);
  if (!k.old_starts) answer = Result<StartOutcome>(StartOutcome{StartOutcome::Kind::kEnded, "x"});
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)run_trial_start(env([&k](TrialStep s) {
      if (s == k.step) ::kill(::getpid(), SIGKILL);
    }));
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the start was stopped at its step";
  EXPECT_EQ(version_of("app"), k.version_after);
  auto check = check_tree(root / "app", k.version_after);
  EXPECT_TRUE(check.ok()) << check.error_text();
  if (*k.tries_after) {
    EXPECT_EQ(tries(), k.tries_after);
  } else {
    EXPECT_FALSE(fs::exists(root / "app" / "TRIAL"));
  }
  // The next start of app/ (its own executable) goes on from here.
  auto next = take_try(layout, exe());
  ASSERT_TRUE(next.ok()) << next.error_text();
  EXPECT_EQ(next->kind, k.next);
  // And the next check puts the trees in order: a tree that was on trial is
  // never thrown away before the old one was seen to start.
  recover_trees(root);
  EXPECT_EQ(entries(), k.left);
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL")) << "the tree to go back to is off trial";
}

std::string kill_name(const ::testing::TestParamInfo<Kill>& info) {
  static const char* names[] = {"TryWritten",     "TryCounted",      "TryTaken",      "BackSwapped",
                                "FailedOffTrial", "FailedDiscarded", "FailedRestored"};
  return names[static_cast<int>(info.param.step)];
}

const std::vector<std::string> kBoth = {"app", "app.prev"};
const std::vector<std::string> kAppOnly = {"app"};

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledTrialStart,
                         ::testing::Values(Kill{TrialStep::kTryWritten, "1\n", true, "1.3.4", "1\n",
                                                TrialTry::Kind::kOnTrial, kBoth},
                                           Kill{TrialStep::kTryCounted, "1\n", true, "1.3.4", "0\n",
                                                TrialTry::Kind::kUsedUp, kBoth},
                                           Kill{TrialStep::kBackSwapped, "0\n", true, "1.3.3", "",
                                                TrialTry::Kind::kNotOnTrial, kBoth},
                                           Kill{TrialStep::kFailedOffTrial, "0\n", true, "1.3.3",
                                                "", TrialTry::Kind::kNotOnTrial, kBoth},
                                           Kill{TrialStep::kFailedDiscarded, "0\n", true, "1.3.3",
                                                "", TrialTry::Kind::kNotOnTrial, kAppOnly},
                                           Kill{TrialStep::kFailedRestored, "0\n", false, "1.3.4",
                                                "", TrialTry::Kind::kNotOnTrial, kBoth}),
                         kill_name);

// The failed-version record: read back as written, and versions compared as
// releases.
TEST(FailedVersionRecord, IsReadBackAndComparesReleases) {
  TempDir dir;
  EXPECT_FALSE(read_failed_version(dir.path()));
  ASSERT_TRUE(remember_failed_version(dir.path(), FailedVersion{"1.3.4", "văn bản \xff"}).ok());
  auto got = read_failed_version(dir.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "1.3.4");
  EXPECT_EQ(got->notice, "văn bản \xef\xbf\xbd") << "outside bytes made valid UTF-8";
  EXPECT_FALSE(got->told);
  mark_failed_version_told(dir.path());
  EXPECT_TRUE(read_failed_version(dir.path())->told);
  write_file(dir / std::string(kFailedVersionFile), "{\"version\": 1}");
  EXPECT_FALSE(read_failed_version(dir.path())) << "a record of another shape is none";

  EXPECT_TRUE(names_same_version("1.3.4", "1.3.4+build.2"));
  EXPECT_FALSE(names_same_version("1.3.4", "1.3.5"));
  EXPECT_FALSE(names_same_version("1.3.4", "1.3.4-rc.1"));
  EXPECT_TRUE(names_same_version("v1", "v1"));
  EXPECT_FALSE(names_same_version("v1", "1.0.0"));
}

}  // namespace
}  // namespace zelvik::update
