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
  // How an old version that came up ends within its proof time (none: it
  // stays up), and what was on disk while it ran.
  std::optional<ProcessEnd> proof_end;
  std::function<void()> while_proved;
  std::vector<std::optional<std::chrono::milliseconds>> waits;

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
      StartOutcome up;
      up.pid = 4242;
      return up;
    };
    e.wait = [this](pid_t pid,
                    std::optional<std::chrono::milliseconds> limit) -> std::optional<ProcessEnd> {
      EXPECT_EQ(pid, 4242);
      waits.push_back(limit);
      if (limit) {
        if (while_proved) while_proved();
        return proof_end;
      }
      return ProcessEnd{0, 0};  // the user closes it, later
    };
    e.proof_time = std::chrono::milliseconds(50);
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
  bool lock_shared_free() const {
    auto other = LockFile::open(lock_path());
    auto taken = other->try_shared();
    return taken.ok() && *taken;
  }
  std::string journal() const { return read_file(root / "app" / "ROLLBACK"); }
  bool has(const std::string& entry) const { return fs::exists(fs::symlink_status(root / entry)); }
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

// No try left and nobody else running: the old version is started from
// app.prev/ while app/ keeps the tree on trial and a journal of the
// roll-back; the old tree goes back into app/ only once the old version has
// stayed up for its proof time (and then ended); anything short of that
// keeps the tree that was on trial, off trial, and says why in Vietnamese.
TEST_F(Trial, NoTryLeftGoesBackOnlyToAnOldVersionThatProvesItself) {
  const std::string failed_text =
      "Không cài được cập nhật: bản 1.3.4 không khởi động được nên Zelvik đã quay lại bản 1.3.3 "
      "(2 lần mở gần nhất của bản này đều dừng trước khi chạy được " +
      std::to_string(kTrialGood.count()) + " giây)";
  const std::string good = std::to_string(kTrialGood.count());
  auto ended = [](int code, int signal) {
    StartOutcome o;
    o.kind = StartOutcome::Kind::kEnded;
    o.text = "the new process ended ...";
    o.exit_code = code;
    o.signal = signal;
    return Result<StartOutcome>(o);
  };
  StartOutcome late;
  late.kind = StartOutcome::Kind::kLate;
  late.text = "the new process reported nothing for 90 s";
  const struct {
    const char* name;
    std::optional<Result<StartOutcome>> answer;
    std::optional<ProcessEnd> proof_end;
    TrialStart::Next next;
    const char* app;     // version in app/ afterwards
    const char* prev;    // in app.prev/ ("" when gone)
    const char* tries;   // app/TRIAL afterwards ("" when off trial)
    const char* phrase;  // the old version's failure in the both-failed text
  } cases[] = {
      {"it stays up for its proof time", std::nullopt, std::nullopt, TrialStart::Next::kEnd,
       "1.3.3", "", "", nullptr},
      {"it is not up within the bound", Result<StartOutcome>(late), std::nullopt,
       TrialStart::Next::kFatal, "1.3.4", "1.3.3", "", "(không mở được cửa sổ trong 90 giây)"},
      {"it exits before it is up", ended(1, 0), std::nullopt, TrialStart::Next::kFatal, "1.3.4",
       "1.3.3", "", "(thoát với mã 1)"},
      {"it crashes before it is up", ended(-1, SIGSEGV), std::nullopt, TrialStart::Next::kFatal,
       "1.3.4", "1.3.3", "", "(bị lỗi và tắt đột ngột)"},
      {"it cannot be started", Result<StartOutcome>(Error{"Exec format error (os error 8)"}),
       std::nullopt, TrialStart::Next::kFatal, "1.3.4", "1.3.3", "", "(không chạy được)"},
      {"it is up and exits 1 within its proof time", std::nullopt, ProcessEnd{1, 0},
       TrialStart::Next::kFatal, "1.3.4", "1.3.3", "", nullptr},
      {"it is up and aborts within its proof time", std::nullopt, ProcessEnd{-1, SIGABRT},
       TrialStart::Next::kFatal, "1.3.4", "1.3.3", "", nullptr},
      // Closed by the user before its time: nothing is known, so nothing
      // changes and the next start judges again.
      {"it is closed cleanly within its proof time", std::nullopt, ProcessEnd{0, 0},
       TrialStart::Next::kEnd, "1.3.4", "1.3.3", "0\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove(updates / kFailedVersionFile);
    SetUp();
    write_file(root / "app" / "TRIAL", "0\n");
    answer = c.answer;
    proof_end = c.proof_end;
    starts.clear();
    waits.clear();
    // What is on disk while the old version starts, and while it is proved.
    std::string app_at_start, journal_at_start, prev_at_start;
    std::optional<FailedVersion> record_at_start;
    bool exclusive_at_start = true, shared_while_proved = false, exclusive_while_proved = true;
    auto e = env();
    auto fake_start = e.start;
    e.start = [&](const StartRequest& r) {
      app_at_start = version_of("app");
      prev_at_start = version_of("app.prev");
      journal_at_start = journal();
      record_at_start = read_failed_version(updates);
      exclusive_at_start = !lock_shared_free();
      return fake_start(r);
    };
    while_proved = [&] {
      shared_while_proved = lock_shared_free();
      exclusive_while_proved = lock_free();
    };
    auto t = run_trial_start(e);
    while_proved = nullptr;
    EXPECT_EQ(t.next, c.next) << t.fatal.value_or("");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].executable, root / "app.prev" / "zelvik_app")
        << "the old version starts from its own folder";
    EXPECT_EQ(starts[0].args, env().args) << "with the same arguments";
    EXPECT_EQ(starts[0].protocol, kHandoverV1) << "every version answers v1";
    EXPECT_EQ(starts[0].notice.value_or(""), failed_text);
    EXPECT_TRUE(starts[0].kill_when_late) << "an old version that hangs is ended at the bound";
    EXPECT_EQ(starts[0].whole, kWholeStartLimit);
    // Before anything was started: the record, then the journal; app/ still
    // the tree on trial (so whatever happens to the old version, a start of
    // app/ runs code that knows the journal).
    ASSERT_TRUE(record_at_start) << "failed-version.json is written before the old version starts";
    EXPECT_EQ(record_at_start->version, "1.3.4");
    EXPECT_FALSE(record_at_start->told);
    EXPECT_EQ(journal_at_start, "proving\n");
    EXPECT_EQ(app_at_start, "1.3.4");
    EXPECT_EQ(prev_at_start, "1.3.3");
    EXPECT_TRUE(exclusive_at_start) << "no other start comes in while the old version starts";
    const bool was_up = !c.answer;
    if (was_up) {
      ASSERT_FALSE(waits.empty());
      EXPECT_EQ(waits[0], std::chrono::milliseconds(50)) << "it is watched for its proof time";
      EXPECT_TRUE(shared_while_proved && !exclusive_while_proved)
          << "while it is proved the judging start holds the lock shared";
    } else {
      EXPECT_TRUE(waits.empty());
    }
    EXPECT_EQ(version_of("app"), c.app);
    if (*c.prev) {
      EXPECT_EQ(version_of("app.prev"), c.prev);
    } else {
      EXPECT_EQ(entries(), (std::vector<std::string>{"app"})) << "the failed tree is gone";
    }
    EXPECT_EQ(tries(), c.tries);
    EXPECT_FALSE(has("app/ROLLBACK")) << "the journal is done with";
    EXPECT_FALSE(has("app.prev/TRIAL"));
    auto failed = read_failed_version(updates);
    ASSERT_TRUE(failed) << "the failed version is remembered";
    EXPECT_EQ(failed->version, "1.3.4");
    EXPECT_EQ(failed->notice, failed_text);
    if (c.next == TrialStart::Next::kFatal) {
      const std::string shown = t.fatal.value_or("");
      EXPECT_EQ(shown.rfind("Không cài được cập nhật: bản 1.3.4 không khởi động được (2 lần mở "
                            "gần nhất",
                            0),
                0u)
          << shown;
      const std::string phrase =
          c.phrase
              ? std::string(c.phrase)
              : std::string(c.proof_end->signal ? "(bị lỗi và tắt đột ngột" : "(thoát với mã 1") +
                    " trước khi chạy được " + good + " giây)";
      EXPECT_NE(shown.find("và bản 1.3.3 trước đó cũng không khởi động được " + phrase +
                           " nên Zelvik giữ lại bản 1.3.4"),
                std::string::npos)
          << shown;
      EXPECT_EQ(shown.find("the new process"), std::string::npos) << "no English: " << shown;
      EXPECT_FALSE(lock_free()) << "it keeps its lock shared";
      EXPECT_TRUE(lock_shared_free());
      EXPECT_TRUE(failed->told) << "told by this start's own box";
    } else {
      EXPECT_EQ(failed->told, was_up) << "the old version showed the notice";
    }
    t.lock.reset();
  }
  // An old version closed before its time is proved again by the next start.
  proof_end.reset();
  starts.clear();
  auto again = run_trial_start(env());
  EXPECT_EQ(again.next, TrialStart::Next::kEnd);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(version_of("app"), "1.3.3");
}

// A roll-back under way is finished only by a start that finds nobody else:
// not while its judging start holds installation.lock, nor while the old
// version still runs from app.prev/ (it holds its own installation.lock).
TEST_F(Trial, AStartLeavesARollBackUnderWayAlone) {
  write_file(root / "app" / "TRIAL", "0\n");
  write_file(root / "app" / "ROLLBACK", "proving\n");
  const fs::path old_lock = old_version_lock(layout, updates);
  EXPECT_EQ(old_lock.parent_path().parent_path(), updates.parent_path());
  EXPECT_NE(old_lock.parent_path(), updates) << "the old version's own updates folder";
  fs::create_directories(old_lock.parent_path());
  for (const char* holder : {"the judging start", "the old version"}) {
    SCOPED_TRACE(holder);
    const bool judge = std::string(holder) == "the judging start";
    auto held = LockFile::open(judge ? lock_path() : old_lock);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->try_shared().value());
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, TrialStart::Next::kRun) << t.fatal.value_or("");
    EXPECT_FALSE(t.on_trial);
    EXPECT_TRUE(starts.empty()) << "nothing is started";
    EXPECT_EQ(journal(), "proving\n");
    EXPECT_EQ(tries(), "0\n");
    EXPECT_EQ(version_of("app"), "1.3.4");
    EXPECT_EQ(version_of("app.prev"), "1.3.3");
    ASSERT_TRUE(t.lock) << "it runs holding the lock shared";
    t.lock.reset();
  }
  // Once nobody is left, the next start finishes it: a proof cut short.
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kFatal);
  EXPECT_NE(t.fatal.value_or("").find("và bản 1.3.3 trước đó cũng không khởi động được (lần "
                                      "chạy thử bị ngắt giữa chừng) nên Zelvik giữ lại bản 1.3.4"),
            std::string::npos)
      << t.fatal.value_or("");
  EXPECT_FALSE(has("app/ROLLBACK"));
  EXPECT_FALSE(has("app/TRIAL"));
  EXPECT_TRUE(starts.empty());
  auto failed = read_failed_version(updates);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->told);
}

// What a start that finds the journal with nobody else does with each state
// of it.
TEST_F(Trial, AStartAloneFinishesARollBack) {
  const struct {
    const char* name;
    const char* journal;
    const char* tries;  // nullptr: not on trial
    bool prev;          // app.prev/ holds the old tree
    TrialStart::Next next;
    const char* app;
    std::vector<std::string> left;
  } cases[] = {
      {"proved", "proved\n", nullptr, true, TrialStart::Next::kRestart, "1.3.3", {"app"}},
      {"proved, still on trial",
       "proved\n",
       "0\n",
       true,
       TrialStart::Next::kRestart,
       "1.3.3",
       {"app"}},
      {"proving", "proving\n", "0\n", true, TrialStart::Next::kFatal, "1.3.4", {"app", "app.prev"}},
      {"garbage", "x", nullptr, true, TrialStart::Next::kFatal, "1.3.4", {"app", "app.prev"}},
      {"proved, no old tree", "proved\n", "0\n", false, TrialStart::Next::kRun, "1.3.4", {"app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    SetUp();
    fs::remove(root / "app" / "TRIAL");
    if (c.tries) write_file(root / "app" / "TRIAL", c.tries);
    write_file(root / "app" / "ROLLBACK", c.journal);
    if (!c.prev) fs::remove_all(root / "app.prev");
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, c.next) << t.fatal.value_or("");
    EXPECT_TRUE(starts.empty()) << "nothing is started: the journal is finished as it stands";
    EXPECT_EQ(version_of("app"), c.app);
    EXPECT_EQ(entries(), c.left);
    EXPECT_FALSE(has("app/ROLLBACK"));
    EXPECT_FALSE(has("app/TRIAL"));
    t.lock.reset();
  }
}

// app.prev/ that is not a real folder counts as missing: nothing is followed
// out of the installation, neither by the judgement nor by recover_trees.
TEST_F(Trial, AnAppPrevThatIsNoRealFolderCountsAsMissing) {
  const fs::path outside = dir / "outside";
  make_tree(outside, "1.3.3");
  write_file(outside / "TRIAL", "1\n");
  for (const char* kind : {"a link to a tree", "a file"}) {
    SCOPED_TRACE(kind);
    const bool link = std::string(kind) != "a file";
    fs::remove_all(root);
    SetUp();
    fs::remove_all(root / "app.prev");
    if (link) {
      fs::create_directory_symlink(outside, root / "app.prev");
    } else {
      write_file(root / "app.prev", "not a tree\n");
    }
    EXPECT_FALSE(holds_tree(root / "app.prev"));
    recover_trees(root);
    EXPECT_EQ(read_file(outside / "TRIAL"), "1\n") << "recover_trees does not look through it";
    write_file(root / "app" / "TRIAL", "0\n");
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, TrialStart::Next::kRun);
    EXPECT_TRUE(starts.empty()) << "nothing is started from it";
    EXPECT_EQ(version_of("app"), "1.3.4");
    EXPECT_FALSE(has("app/TRIAL")) << "the trial ends: there is nothing to go back to";
    EXPECT_FALSE(has("app/ROLLBACK"));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(root / "app.prev")), link);
    EXPECT_TRUE(holds_tree(outside)) << "what it points to is left as it was";
    EXPECT_EQ(read_file(outside / "TRIAL"), "1\n");
    t.lock.reset();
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

// A process killed at each step of a trial start or of its roll-back: app/
// holds a tree whose code knows the journal, and the next starts go on from
// what was left: the next one finishes what the judge began (or judges
// anew), and the one after it runs a version.
struct Kill {
  TrialStep step;
  const char* tries_before;
  bool old_proves;                // what the old version does in the killed start
  const char* version_after;      // of app/, right after the kill
  TrialStart::Next next;          // what the next start of app/ does
  const char* version_next;       // of app/ after it
  std::vector<std::string> left;  // after recover_trees
};

void PrintTo(const Kill& k, std::ostream* os) {
  *os << "killed at " << trial_step_name(k.step) << (k.old_proves ? "" : ", the old version fails");
}

class KilledTrialStart : public Trial, public ::testing::WithParamInterface<Kill> {};

TEST_P(KilledTrialStart, LeavesATreeThatStartsAndIsFinishedByTheNextStart) {
  const Kill& k = GetParam();
  write_file(root / "app" / "TRIAL", k.tries_before);
  if (!k.old_proves) proof_end = ProcessEnd{1, 0};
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
  // The next start of app/ (its own executable); its old version, if it
  // starts one, proves itself.
  proof_end.reset();
  starts.clear();
  auto next = run_trial_start(env());
  EXPECT_EQ(next.next, k.next) << next.fatal.value_or("");
  if (k.next == TrialStart::Next::kFatal) {
    EXPECT_NE(next.fatal.value_or("").find("nên Zelvik giữ lại bản 1.3.4"), std::string::npos)
        << next.fatal.value_or("");
  }
  next.lock.reset();
  EXPECT_EQ(version_of("app"), k.version_next);
  EXPECT_FALSE(has("app/ROLLBACK"));
  if (k.step >= TrialStep::kRecorded) {
    // Whatever the kill cut short, the failed version is remembered: the
    // silent check does not offer it again.
    auto failed = read_failed_version(updates);
    ASSERT_TRUE(failed) << "the failed version is remembered";
    EXPECT_EQ(failed->version, "1.3.4");
  }
  // And the one after it runs the version there is (on trial only when the
  // kill came before the judgement).
  starts.clear();
  auto after = run_trial_start(env());
  EXPECT_EQ(after.next, TrialStart::Next::kRun) << "the next start runs app/ as it is";
  EXPECT_TRUE(starts.empty());
  after.lock.reset();
  // And the trees are in order after its check: a tree that was on trial is
  // never thrown away before the old one proved itself.
  recover_trees(root);
  EXPECT_EQ(entries(), k.left);
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL")) << "the tree to go back to is off trial";
}

std::string kill_name(const ::testing::TestParamInfo<Kill>& info) {
  std::string name(trial_step_name(info.param.step));
  std::erase(name, '-');
  return name + (info.param.old_proves ? "" : "_old_fails");
}

const std::vector<std::string> kBoth = {"app", "app.prev"};
const std::vector<std::string> kAppOnly = {"app"};
using Next = TrialStart::Next;

INSTANTIATE_TEST_SUITE_P(
    EveryStep, KilledTrialStart,
    ::testing::Values(
        // Before the judgement: the next start takes a try, or judges.
        Kill{TrialStep::kTryWritten, "2\n", true, "1.3.4", Next::kRun, "1.3.4", kBoth},
        Kill{TrialStep::kTryCounted, "1\n", true, "1.3.4", Next::kEnd, "1.3.3", kAppOnly},
        Kill{TrialStep::kRecorded, "0\n", true, "1.3.4", Next::kEnd, "1.3.3", kAppOnly},
        // During the proof: cut short, it counts as failed.
        Kill{TrialStep::kJournalWritten, "0\n", true, "1.3.4", Next::kFatal, "1.3.4", kBoth},
        Kill{TrialStep::kOldUp, "0\n", true, "1.3.4", Next::kFatal, "1.3.4", kBoth},
        // Proved: the next start puts the old tree back and starts it.
        Kill{TrialStep::kProved, "0\n", true, "1.3.4", Next::kRestart, "1.3.3", kAppOnly},
        Kill{TrialStep::kFailedOffTrial, "0\n", true, "1.3.4", Next::kRestart, "1.3.3", kAppOnly},
        Kill{TrialStep::kBackSwapped, "0\n", true, "1.3.3", Next::kRun, "1.3.3", kAppOnly},
        Kill{TrialStep::kFailedDiscarded, "0\n", true, "1.3.3", Next::kRun, "1.3.3", kAppOnly},
        // The old version failed: the restore is finished by the next start.
        Kill{TrialStep::kOldFailed, "0\n", false, "1.3.4", Next::kFatal, "1.3.4", kBoth},
        Kill{TrialStep::kFailedRestored, "0\n", false, "1.3.4", Next::kRun, "1.3.4", kBoth}),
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
