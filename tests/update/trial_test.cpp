// A fresh tree on trial: each start takes a try, a start that did not run
// gives it back, a tree that proved itself leaves its trial, a tree whose
// tries are used up goes back to app.prev only while no other process of the
// installation runs or starts and only for good once the old version is up,
// and a process killed at each step of a trial start leaves a tree that
// starts.
#include "update/trial.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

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
  // The judging start's display: whether it opens, and whether it is still
  // there (and takes connections) once the old version has ended.
  bool display_opens = true;
  bool display_stays = true;
  std::string boot = "boot-1";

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
    e.hold_display = [this]() -> std::optional<DisplayCheck> {
      if (!display_opens) return std::nullopt;
      return DisplayCheck([this] { return display_stays; });
    };
    e.boot_id = boot;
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
// stayed up for its proof time (and then ended); an old version that fails
// keeps the tree that was on trial, off trial, and the start says why in
// Vietnamese before it goes on to its window; one closed cleanly before its
// time leaves the journal for the next start, which proves it again.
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
    const char* app;      // version in app/ afterwards
    const char* prev;     // in app.prev/ ("" when gone)
    const char* tries;    // app/TRIAL afterwards ("" when off trial)
    const char* journal;  // app/ROLLBACK afterwards ("" when gone)
    const char* phrase;   // the old version's failure in the both-failed text
  } cases[] = {
      {"it stays up for its proof time", std::nullopt, std::nullopt, TrialStart::Next::kEnd,
       "1.3.3", "", "", "", nullptr},
      // Failed by itself: the tree that was on trial stays in app/, watched
      // with one try while the old tree stands beside it.
      {"it is not up within the bound", Result<StartOutcome>(late), std::nullopt,
       TrialStart::Next::kRun, "1.3.4", "1.3.3", "1\n", "", "(không mở được cửa sổ trong 90 giây)"},
      {"it exits before it is up", ended(1, 0), std::nullopt, TrialStart::Next::kRun, "1.3.4",
       "1.3.3", "1\n", "", "(thoát với mã 1)"},
      {"it exits with 0 before it is up", ended(0, 0), std::nullopt, TrialStart::Next::kRun,
       "1.3.4", "1.3.3", "1\n", "", "(thoát với mã 0)"},
      {"it crashes before it is up", ended(-1, SIGSEGV), std::nullopt, TrialStart::Next::kRun,
       "1.3.4", "1.3.3", "1\n", "", "(bị lỗi và tắt đột ngột)"},
      {"it is killed before it is up", ended(-1, SIGKILL), std::nullopt, TrialStart::Next::kRun,
       "1.3.4", "1.3.3", "1\n", "", "(bị lỗi và tắt đột ngột)"},
      {"it cannot be started", Result<StartOutcome>(Error{"Exec format error (os error 8)"}),
       std::nullopt, TrialStart::Next::kRun, "1.3.4", "1.3.3", "1\n", "", "(không chạy được)"},
      {"it is up and exits 1 within its proof time", std::nullopt, ProcessEnd{1, 0},
       TrialStart::Next::kRun, "1.3.4", "1.3.3", "1\n", "", nullptr},
      {"it is up and aborts within its proof time", std::nullopt, ProcessEnd{-1, SIGABRT},
       TrialStart::Next::kRun, "1.3.4", "1.3.3", "1\n", "", nullptr},
      // Closed by the user before its time: nothing is known, so nothing
      // changes and the next start proves it again.
      {"it is closed cleanly within its proof time", std::nullopt, ProcessEnd{0, 0},
       TrialStart::Next::kEnd, "1.3.4", "1.3.3", "0\n", "proving\n", nullptr},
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
    EXPECT_FALSE(t.fatal) << "no start of a roll-back ends at a fatal box";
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
    EXPECT_EQ(journal(), c.journal);
    EXPECT_FALSE(has("app.prev/TRIAL"));
    auto failed = read_failed_version(updates);
    ASSERT_TRUE(failed) << "the failed version is remembered";
    EXPECT_EQ(failed->version, "1.3.4");
    if (c.next == TrialStart::Next::kRun) {
      const std::string shown = t.notice.value_or("");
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
      EXPECT_FALSE(lock_free()) << "it keeps its lock shared and goes on to its window";
      EXPECT_TRUE(lock_shared_free());
      EXPECT_TRUE(failed->both_failed);
      EXPECT_EQ(failed->notice, shown) << "the record holds what the box says";
      EXPECT_FALSE(failed->told) << "told only once the box has been shown";
    } else {
      EXPECT_FALSE(t.notice);
      EXPECT_FALSE(failed->both_failed);
      EXPECT_EQ(failed->notice, failed_text);
      EXPECT_EQ(failed->told, was_up) << "the old version showed the notice";
    }
    t.lock.reset();
  }
  // An old version closed before its time is proved again by the next start,
  // which does not tell the notice again.
  proof_end.reset();
  starts.clear();
  auto again = run_trial_start(env());
  EXPECT_EQ(again.next, TrialStart::Next::kEnd);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].notice) << "told once";
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
}

// A roll-back under way is finished only by a start that finds nobody else:
// not while its judging start holds installation.lock, nor while the old
// version still runs from app.prev/ (it holds its own installation.lock).
// Meanwhile a start runs the old version in its place (the tree in app/
// failed its trial), holding the old version's lock; once nobody is left, a
// proof cut short is begun again.
TEST_F(Trial, AStartBesideARollBackUnderWayRunsTheOldVersion) {
  write_file(root / "app" / "TRIAL", "0\n");
  for (const char* journal_text : {"proving\n", "proved\n"}) {
    SCOPED_TRACE(journal_text);
    write_file(root / "app" / "ROLLBACK", journal_text);
    const fs::path old_lock = old_version_lock(layout, updates);
    EXPECT_EQ(old_lock.parent_path().parent_path(), updates.parent_path());
    EXPECT_NE(old_lock.parent_path(), updates) << "the old version's own updates folder";
    fs::create_directories(old_lock.parent_path());
    for (const char* holder : {"the judging start", "the old version", "another window"}) {
      SCOPED_TRACE(holder);
      const std::string who = holder;
      auto held = LockFile::open(who == "the old version" ? old_lock : lock_path());
      ASSERT_TRUE(held.ok());
      ASSERT_TRUE(held->try_shared().value());
      auto t = run_trial_start(env());
      EXPECT_EQ(t.next, TrialStart::Next::kRunOld) << t.fatal.value_or("");
      EXPECT_FALSE(t.on_trial);
      EXPECT_FALSE(t.notice);
      EXPECT_TRUE(starts.empty()) << "nothing is started: the old version runs in its place";
      EXPECT_EQ(journal(), journal_text);
      EXPECT_EQ(tries(), "0\n");
      EXPECT_EQ(version_of("app"), "1.3.4");
      EXPECT_EQ(version_of("app.prev"), "1.3.3");
      ASSERT_TRUE(t.old_lock) << "it holds the old version's lock";
      held.value().close();
      auto probe = LockFile::open(old_lock);
      EXPECT_FALSE(probe->try_exclusive().value())
          << "nothing replaces the old version's tree while it runs there";
      EXPECT_TRUE(probe->try_shared().value());
      probe->close();
      EXPECT_FALSE(lock_free()) << "until it starts the old program, the installation's lock too";
      t.lock.reset();
      t.old_lock.reset();
    }
  }
  // Once nobody is left, the next start finishes it: the journal says
  // "proved" here, so the old tree goes back.
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kRestart);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
  EXPECT_FALSE(fs::exists(old_version_lock(layout, updates).parent_path()))
      << "the old version's updates folder goes with the journal";
}

// Beside a roll-back: an old version whose updates folder was never made
// still runs in this start's place (the start makes the folder and holds its
// lock); one the record says failed too does not run: app/ does, and says so
// once.
TEST_F(Trial, BesideARollBackTheOldVersionRunsUnlessItFailedToo) {
  write_file(root / "app" / "TRIAL", "0\n");
  write_file(root / "app" / "ROLLBACK", "proving\n");
  const fs::path old_lock = old_version_lock(layout, updates);
  ASSERT_FALSE(fs::exists(old_lock.parent_path()));
  auto other = LockFile::open(lock_path());  // another window of the installation
  ASSERT_TRUE(other->try_shared().value());
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kRunOld) << t.fatal.value_or("");
  ASSERT_TRUE(t.old_lock);
  ASSERT_TRUE(fs::exists(old_lock)) << "the start made the old version's folder and lock";
  auto probe = LockFile::open(old_lock);
  EXPECT_FALSE(probe->try_exclusive().value()) << "the old version's lock is held";
  probe->close();
  t.lock.reset();
  t.old_lock.reset();
  // The record says that the old version failed too.
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.4", "cả hai", false, true}).ok());
  auto kept = run_trial_start(env());
  EXPECT_EQ(kept.next, TrialStart::Next::kRun) << "the old version is not run again";
  EXPECT_FALSE(kept.old_lock);
  EXPECT_EQ(kept.notice.value_or(""), "cả hai") << "and the start says so, as it was not told";
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(journal(), "proving\n") << "nothing is finished while the other window runs";
}

// What the old version's surroundings did to it is no failure of its own:
// the display gone (or refusing new connections) when it ended, a signal of
// the session, its fatal box for a cause outside it. The proof is cut short:
// the journal stays, nothing is recorded failed, the judging start ends; and
// the next start proves the old version again, which goes back into app/.
TEST_F(Trial, AProofCutShortByItsSurroundingsFailsNothing) {
  auto ended = [](int code, int signal, bool outside = false) {
    StartOutcome o;
    o.kind = StartOutcome::Kind::kEnded;
    o.text = "the new process ended ...";
    o.exit_code = code;
    o.signal = signal;
    o.outside_end = outside;
    return Result<StartOutcome>(o);
  };
  StartOutcome late;
  late.kind = StartOutcome::Kind::kLate;
  late.text = "the new process was not up within 90 s";
  const struct {
    const char* name;
    std::optional<Result<StartOutcome>> answer;  // none: it comes up
    std::optional<ProcessEnd> proof_end;
    bool display_stays;
  } cases[] = {
      {"the display is lost during its proof", std::nullopt, ProcessEnd{1, 0}, false},
      {"the display is lost while it starts", ended(1, 0), std::nullopt, false},
      {"the display refuses it at its start", ended(0, 0), std::nullopt, false},
      {"the display is gone when its start bound ends", Result<StartOutcome>(late), std::nullopt,
       false},
      {"it says its fatal box has an outside cause", ended(0, 0, true), std::nullopt, true},
      {"the session ends it during its proof", std::nullopt, ProcessEnd{-1, SIGTERM}, true},
      {"the session hangs up on it during its proof", std::nullopt, ProcessEnd{-1, SIGHUP}, true},
      {"the session ends it while it starts", ended(-1, SIGTERM), std::nullopt, true},
      {"it is interrupted while it starts", ended(-1, SIGINT), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove(updates / kFailedVersionFile);
    SetUp();
    write_file(root / "app" / "TRIAL", "0\n");
    answer = c.answer;
    proof_end = c.proof_end;
    display_stays = c.display_stays;
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, TrialStart::Next::kEnd) << t.notice.value_or("");
    EXPECT_FALSE(t.notice) << "nothing is said to have failed";
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(journal(), "proving\n") << "the proof was cut short";
    EXPECT_EQ(tries(), "0\n");
    EXPECT_EQ(version_of("app"), "1.3.4");
    EXPECT_EQ(version_of("app.prev"), "1.3.3");
    auto record = read_failed_version(updates);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->both_failed);
    t.lock.reset();
    // The display back, the next start proves the old version again.
    answer.reset();
    proof_end.reset();
    display_stays = true;
    auto next = run_trial_start(env());
    EXPECT_EQ(next.next, TrialStart::Next::kEnd);
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(version_of("app"), "1.3.3") << "the old version is back in app/";
    EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
  }
}

// A start that cannot open its display judges nothing: no record, no
// journal, no old version started; the tree keeps its state for a later
// start.
TEST_F(Trial, AStartWithoutItsDisplayJudgesNothing) {
  display_opens = false;
  for (const char* journal_text : {"", "proving\n"}) {
    SCOPED_TRACE(journal_text);
    write_file(root / "app" / "TRIAL", "0\n");
    if (*journal_text) write_file(root / "app" / "ROLLBACK", journal_text);
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, TrialStart::Next::kRun);
    EXPECT_FALSE(t.notice);
    EXPECT_FALSE(t.on_trial);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(tries(), "0\n");
    EXPECT_EQ(journal(), journal_text);
    EXPECT_FALSE(read_failed_version(updates));
    EXPECT_TRUE(lock_shared_free() && !lock_free()) << "it runs on, holding its lock shared";
    t.lock.reset();
  }
}

// A start that cannot write what the trial needs (here a folder stands where
// a file must be written) runs the old version from app.prev/ in its place,
// with nothing written, and says why; the trial goes on once the disk
// allows. Where the record says that the old version failed too, app/ runs,
// uncounted.
TEST_F(Trial, AStartThatCannotWriteRunsTheOldVersionWithoutWriting) {
  using Make = std::function<void()>;
  const fs::path old_folder = old_version_lock(layout, updates).parent_path();
  const struct {
    const char* name;
    const char* tries;
    Make block;
    Make unblock;
  } cases[] = {
      {"the try", "2\n", [&] { fs::create_directories(root / "app" / "TRIAL.tmp" / "x"); },
       [&] { fs::remove_all(root / "app" / "TRIAL.tmp"); }},
      {"the record", "0\n", [&] { fs::create_directories(updates / "failed-version.json" / "x"); },
       [&] { fs::remove_all(updates / "failed-version.json"); }},
      {"the journal", "0\n", [&] { fs::create_directories(root / "app" / "ROLLBACK.tmp" / "x"); },
       [&] { fs::remove_all(root / "app" / "ROLLBACK.tmp"); }},
      {"installation.lock", "0\n",
       [&] { fs::create_directories(updates / "installation.lock" / "x"); },
       [&] { fs::remove_all(updates / "installation.lock"); }},
      {"the old version's folder", "0\n", [&] { write_file(old_folder, "a file"); },
       [&] { fs::remove(old_folder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(updates);
    fs::remove_all(old_folder);
    SetUp();
    write_file(root / "app" / "TRIAL", c.tries);
    c.block();
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, TrialStart::Next::kRunOld) << t.fatal.value_or("");
    EXPECT_FALSE(t.fatal);
    EXPECT_TRUE(starts.empty()) << "nothing is judged";
    EXPECT_NE(t.write_refused.value_or("").find("nên lần mở này chạy bản 1.3.3. Bản 1.3.4 sẽ được "
                                                "thử tiếp khi ghi được."),
              std::string::npos)
        << t.write_refused.value_or("");
    EXPECT_TRUE(t.old_lock) << "it keeps a lock on the old version's tree while it runs";
    EXPECT_EQ(tries(), c.tries) << "nothing written";
    EXPECT_FALSE(has("app/ROLLBACK"));
    EXPECT_EQ(version_of("app"), "1.3.4");
    EXPECT_EQ(version_of("app.prev"), "1.3.3");
    EXPECT_FALSE(t.on_trial);
    t.lock.reset();
    t.old_lock.reset();
    // The disk allows again: the trial goes on.
    c.unblock();
    auto next = run_trial_start(env());
    if (std::string(c.tries) == "2\n") {
      EXPECT_EQ(next.next, TrialStart::Next::kRun);
      EXPECT_TRUE(next.on_trial);
      EXPECT_EQ(tries(), "1\n");
    } else {
      EXPECT_EQ(next.next, TrialStart::Next::kEnd) << next.write_refused.value_or("");
      EXPECT_EQ(starts.size(), 1u) << "judged, the old version proved itself";
      EXPECT_EQ(version_of("app"), "1.3.3");
    }
    EXPECT_FALSE(next.write_refused);
    next.lock.reset();
  }
  // The kept tree's try cannot be written and the old version failed too:
  // app/ runs, uncounted.
  fs::remove_all(root);
  fs::remove_all(updates);
  SetUp();
  write_file(root / "app" / "TRIAL", "1\n");
  ASSERT_TRUE(remember_failed_version(updates, FailedVersion{"1.3.4", "cả hai", true, true}).ok());
  fs::create_directories(root / "app" / "TRIAL.tmp" / "x");
  auto t = run_trial_start(env());
  EXPECT_EQ(t.next, TrialStart::Next::kRun);
  EXPECT_FALSE(t.on_trial);
  EXPECT_NE(t.write_refused.value_or("").find("lần mở này của bản 1.3.4 chưa được tính"),
            std::string::npos)
      << t.write_refused.value_or("");
  EXPECT_EQ(tries(), "1\n");
}

// No record is final while a whole tree that once ran stands beside it: the
// tree kept after both versions failed is on a trial of one try; a start of
// it that ends early leaves none, and the next start goes back to the old
// version and proves it again (which tells why), once per boot.
TEST_F(Trial, AKeptTreeThatEndsEarlyGoesBackOncePerBoot) {
  write_file(root / "app" / "TRIAL", "0\n");
  proof_end = ProcessEnd{1, 0};
  auto judged = run_trial_start(env());
  ASSERT_EQ(judged.next, TrialStart::Next::kRun);
  EXPECT_FALSE(judged.on_trial) << "the judging start does not count";
  EXPECT_EQ(tries(), "1\n") << "kept, with one try";
  judged.lock.reset();
  mark_failed_version_told(updates);
  // A start takes the try, and ends early (it is not given back).
  auto dies = run_trial_start(env());
  EXPECT_EQ(dies.next, TrialStart::Next::kRun);
  EXPECT_TRUE(dies.on_trial);
  EXPECT_FALSE(dies.notice) << "told once";
  EXPECT_EQ(tries(), "0\n");
  dies.lock.reset();
  for (const char* boot_now : {"boot-1", "boot-2"}) {
    SCOPED_TRACE(boot_now);
    boot = boot_now;
    // The next start goes back; the old version fails again here.
    starts.clear();
    auto back = run_trial_start(env());
    ASSERT_EQ(starts.size(), 1u) << "it goes back to the old version";
    EXPECT_EQ(starts[0].executable, root / "app.prev" / "zelvik_app");
    EXPECT_NE(starts[0].notice.value_or("").find("bản 1.3.4 vẫn không khởi động được nên Zelvik "
                                                 "đã quay lại bản 1.3.3"),
              std::string::npos)
        << starts[0].notice.value_or("");
    EXPECT_EQ(back.next, TrialStart::Next::kRun);
    EXPECT_NE(back.notice.value_or("").find("nên Zelvik giữ lại bản 1.3.4"), std::string::npos);
    EXPECT_EQ(tries(), "1\n");
    auto record = read_failed_version(updates);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->both_failed);
    EXPECT_EQ(record->went_back_boot, boot_now) << "the boot that went back is remembered";
    back.lock.reset();
    mark_failed_version_told(updates);
    // Within the same boot, a start that ends early again does not send the
    // next one back: app/ runs, and leaves its trial if it proves itself.
    auto again = run_trial_start(env());
    EXPECT_TRUE(again.on_trial);
    again.lock.reset();
    EXPECT_EQ(tries(), "0\n");
    starts.clear();
    auto same_boot = run_trial_start(env());
    EXPECT_EQ(same_boot.next, TrialStart::Next::kRun);
    EXPECT_TRUE(starts.empty()) << "not twice in one boot";
    EXPECT_TRUE(same_boot.on_trial);
    EXPECT_FALSE(same_boot.notice);
    if (std::string(boot_now) == "boot-2") {
      ASSERT_TRUE(end_trial_of(same_boot.taken).ok());
      EXPECT_FALSE(has("app/TRIAL")) << "a kept version that proves itself leaves its trial";
    }
    same_boot.lock.reset();
  }
  // The old version proves itself this time: it goes back into app/.
  write_file(root / "app" / "TRIAL", "0\n");
  boot = "boot-3";
  proof_end.reset();
  starts.clear();
  auto restored = run_trial_start(env());
  EXPECT_EQ(restored.next, TrialStart::Next::kEnd);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
}

// "proved" waits for the old version's end before the trees are swapped: a
// start that runs the proved version from app.prev/ meanwhile (it holds the
// old version's lock) keeps the swap for a later start.
TEST_F(Trial, TheProvedTreeIsNotSwappedWhileAnotherStartRunsIt) {
  write_file(root / "app" / "TRIAL", "0\n");
  std::optional<LockFile> beside;
  auto e = env();
  auto fake_wait = e.wait;
  e.wait = [&](pid_t pid, std::optional<std::chrono::milliseconds> limit) {
    if (!limit) {
      // While the proved old version ran, another start ran it too.
      auto l = LockFile::open(old_version_lock(layout, updates));
      EXPECT_TRUE(l->try_shared().value());
      beside = std::move(*l);
    }
    return fake_wait(pid, limit);
  };
  auto t = run_trial_start(e);
  EXPECT_EQ(t.next, TrialStart::Next::kEnd);
  EXPECT_EQ(journal(), "proved\n");
  EXPECT_EQ(version_of("app"), "1.3.4") << "not swapped under the running old version";
  EXPECT_EQ(version_of("app.prev"), "1.3.3");
  t.lock.reset();
  beside.reset();
  auto next = run_trial_start(env());
  EXPECT_EQ(next.next, TrialStart::Next::kRestart);
  EXPECT_EQ(version_of("app"), "1.3.3") << "the next start alone puts it back";
}

// The start that watches a proof is killed alone: the old version runs on
// (it holds its own lock) and is closed later, before or after its proof
// time. Nothing is known of it, so the next start proves it again, without
// telling the notice twice.
TEST_F(Trial, AProofOutlivesTheStartThatWatchesIt) {
  write_file(root / "app" / "TRIAL", "0\n");
  const fs::path old_lock = old_version_lock(layout, updates);
  fs::create_directories(old_lock.parent_path());
  auto old_version = LockFile::open(old_lock);
  ASSERT_TRUE(old_version->try_shared().value());
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)run_trial_start(env([](TrialStep s) {
      if (s == TrialStep::kOldUp) ::kill(::getpid(), SIGKILL);
    }));
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the watching start was killed once the old version was up";
  EXPECT_EQ(journal(), "proving\n");
  // While the old version runs on, a start runs it too.
  auto beside = run_trial_start(env());
  EXPECT_EQ(beside.next, TrialStart::Next::kRunOld);
  beside.lock.reset();
  beside.old_lock.reset();
  // It is closed (cleanly, before or after its proof time: the same to the
  // next start).
  old_version->close();
  starts.clear();
  auto next = run_trial_start(env());
  EXPECT_EQ(next.next, TrialStart::Next::kEnd) << next.notice.value_or("");
  ASSERT_EQ(starts.size(), 1u) << "the proof is begun again";
  EXPECT_EQ(starts[0].executable, root / "app.prev" / "zelvik_app");
  EXPECT_FALSE(starts[0].notice) << "the notice was told in the proof cut short";
  EXPECT_EQ(version_of("app"), "1.3.3") << "and the old version, proved, is back in app/";
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
  auto failed = read_failed_version(updates);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->version, "1.3.4");
  EXPECT_FALSE(failed->both_failed);
}

// What a start that finds the journal with nobody else does with each state
// of it: "proved" (as written, with a tree in app.prev/ that has what it
// needs to run) puts the old tree back; anything else is a proof cut short,
// begun again (the old version proves itself here); a link is never
// followed. With nothing to go back to, the tree stays and the start says so.
TEST_F(Trial, AStartAloneFinishesARollBack) {
  const fs::path outside = dir / "outside-proved";
  write_file(outside, "proved\n");
  using Make = std::function<void(const fs::path&)>;
  auto text = [](const char* t) -> Make { return [t](const fs::path& p) { write_file(p, t); }; };
  const Make no_prev = [](const fs::path& prev) { fs::remove_all(prev); };
  const Make garbage_program = [](const fs::path& prev) {
    fs::remove(prev / "zelvik_app");
    write_file(prev / "zelvik_app", std::string(4096, '\x7f'));
    fs::permissions(prev / "zelvik_app", fs::perms(0755));
  };
  const Make no_extension = [](const fs::path& prev) {
    fs::remove(prev / "webext" / "libzelvik_webext.so");
  };
  const Make no_version = [](const fs::path& prev) { fs::remove(prev / "VERSION"); };
  const std::string incomplete =
      "và bản 1.3.3 trước đó cũng không khởi động được (thư mục của bản này không còn đủ tệp để "
      "chạy) nên Zelvik giữ lại bản 1.3.4";
  const std::string nothing = "nhưng không còn bản trước để quay lại nên Zelvik giữ lại bản 1.3.4";
  const struct {
    const char* name;
    Make journal;
    const char* tries;  // nullptr: not on trial
    Make spoil_prev;    // nullptr: app.prev/ holds the old tree
    TrialStart::Next next;
    bool proved_again;  // the old version was started and proved here
    const char* app;    // "" when app/ has no VERSION
    std::vector<std::string> left;
    std::string said;  // in the start's notice ("" for none)
  } cases[] = {
      {"proved",
       text("proved\n"),
       nullptr,
       nullptr,
       TrialStart::Next::kRestart,
       false,
       "1.3.3",
       {"app"},
       ""},
      {"proved, still on trial",
       text("proved\n"),
       "0\n",
       nullptr,
       TrialStart::Next::kRestart,
       false,
       "1.3.3",
       {"app"},
       ""},
      {"proving",
       text("proving\n"),
       "0\n",
       nullptr,
       TrialStart::Next::kEnd,
       true,
       "1.3.3",
       {"app"},
       ""},
      // Only "proved" as written says so: more after it is a journal of
      // something else.
      {"proved and more",
       text("proved\nproved\n"),
       "0\n",
       nullptr,
       TrialStart::Next::kEnd,
       true,
       "1.3.3",
       {"app"},
       ""},
      {"garbage", text("x"), nullptr, nullptr, TrialStart::Next::kEnd, true, "1.3.3", {"app"}, ""},
      {"empty", text(""), "0\n", nullptr, TrialStart::Next::kEnd, true, "1.3.3", {"app"}, ""},
      {"a link to a file that says proved",
       [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "0\n",
       nullptr,
       TrialStart::Next::kEnd,
       true,
       "1.3.3",
       {"app"},
       ""},
      {"a folder with content",
       [](const fs::path& p) { write_file(p / "inside" / "file", "proved\n"); },
       "0\n",
       nullptr,
       TrialStart::Next::kEnd,
       true,
       "1.3.3",
       {"app"},
       ""},
      {"a FIFO",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "0\n",
       nullptr,
       TrialStart::Next::kEnd,
       true,
       "1.3.3",
       {"app"},
       ""},
      // Nothing to go back to: app/ is kept, the journal goes, and the start
      // says so (never that the old version failed to start).
      {"proved, no old tree",
       text("proved\n"),
       "0\n",
       no_prev,
       TrialStart::Next::kRun,
       false,
       "1.3.4",
       {"app"},
       nothing},
      {"proving, no old tree",
       text("proving\n"),
       "0\n",
       no_prev,
       TrialStart::Next::kRun,
       false,
       "1.3.4",
       {"app"},
       nothing},
      // "proved", but what would go back cannot run: app/ is kept and the
      // start says that both failed.
      {"proved, a garbage program in app.prev",
       text("proved\n"),
       "0\n",
       garbage_program,
       TrialStart::Next::kRun,
       false,
       "1.3.4",
       {"app", "app.prev"},
       incomplete},
      {"proved, no web-process extension in app.prev",
       text("proved\n"),
       "0\n",
       no_extension,
       TrialStart::Next::kRun,
       false,
       "1.3.4",
       {"app", "app.prev"},
       incomplete},
      // Without its VERSION a tree runs all the same.
      {"proved, no VERSION in app.prev",
       text("proved\n"),
       "0\n",
       no_version,
       TrialStart::Next::kRestart,
       false,
       "",
       {"app"},
       ""},
      {"proving, no VERSION in app.prev",
       text("proving\n"),
       "0\n",
       no_version,
       TrialStart::Next::kEnd,
       true,
       "",
       {"app"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove(updates / kFailedVersionFile);
    SetUp();
    fs::remove(root / "app" / "TRIAL");
    if (c.tries) write_file(root / "app" / "TRIAL", c.tries);
    c.journal(root / "app" / "ROLLBACK");
    if (c.spoil_prev) c.spoil_prev(root / "app.prev");
    starts.clear();
    auto t = run_trial_start(env());
    EXPECT_EQ(t.next, c.next) << t.fatal.value_or("");
    EXPECT_EQ(starts.size(), c.proved_again ? 1u : 0u);
    EXPECT_EQ(version_of("app"), c.app);
    EXPECT_EQ(entries(), c.left);
    EXPECT_FALSE(has("app/ROLLBACK"));
    EXPECT_FALSE(has("app/TRIAL")) << "no tree to go back to: nothing to watch";
    EXPECT_EQ(read_file(outside), "proved\n") << "what a link points to is left alone";
    if (c.said.empty()) {
      EXPECT_FALSE(t.notice) << t.notice.value_or("");
    } else {
      EXPECT_NE(t.notice.value_or("").find(c.said), std::string::npos) << t.notice.value_or("");
      auto record = read_failed_version(updates);
      ASSERT_TRUE(record);
      EXPECT_TRUE(record->both_failed) << "told by a start of the kept version";
      EXPECT_EQ(record->notice, t.notice.value_or("")) << "told once, as the record says";
    }
    if (c.proved_again && !*c.app) {
      EXPECT_NE(starts[0].notice.value_or("").find("đã quay lại bản trước"), std::string::npos)
          << "an old tree without its VERSION is named without it: "
          << starts[0].notice.value_or("");
    }
    t.lock.reset();
  }
}

// "proved" that cannot be written is not acted on: the journal still says
// "proving", the tree on trial stays on trial, and the next start proves the
// old version again (without telling the notice again).
TEST_F(Trial, AProvedThatCannotBeWrittenIsNotActedOn) {
  write_file(root / "app" / "TRIAL", "0\n");
  // The write of "proved" fails: a folder stands where its temporary file goes.
  while_proved = [this] { fs::create_directories(root / "app" / "ROLLBACK.tmp" / "x"); };
  auto t = run_trial_start(env());
  while_proved = nullptr;
  EXPECT_EQ(t.next, TrialStart::Next::kEnd);
  EXPECT_EQ(journal(), "proving\n");
  EXPECT_EQ(tries(), "0\n") << "nothing is taken off trial";
  EXPECT_EQ(version_of("app"), "1.3.4");
  EXPECT_EQ(version_of("app.prev"), "1.3.3");
  EXPECT_EQ(waits.size(), 1u) << "the proved old version is not waited for";
  t.lock.reset();
  fs::remove_all(root / "app" / "ROLLBACK.tmp");
  starts.clear();
  auto next = run_trial_start(env());
  EXPECT_EQ(next.next, TrialStart::Next::kEnd);
  ASSERT_EQ(starts.size(), 1u) << "proved again";
  EXPECT_FALSE(starts[0].notice);
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
}

// A journal that no start can change: the installation folder is read-only
// (a read-only bind mount in a mount namespace of a child process). Each
// start proves the old version again and runs it; where it fails, the start
// says so once and goes on to its window with the tree in app/, and the
// start after it neither proves nor says anything again.
TEST_F(Trial, AJournalNoStartCanChangeNeverKeepsAStartFromItsWindow) {
  write_file(root / "app" / "TRIAL", "0\n");
  write_file(root / "app" / "ROLLBACK", "proving\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    auto done = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      done("skip");
    }
    auto line = [&](const TrialStart& t) {
      out += std::to_string(static_cast<int>(t.next)) + " starts=" + std::to_string(starts.size()) +
             " notice=" + (t.notice ? *t.notice : "-") + " fatal=" + t.fatal.value_or("-") + "\n";
    };
    // The old version proves itself: it runs, nothing changes.
    auto proved = run_trial_start(env());
    line(proved);
    proved.lock.reset();
    // It fails: both failed, said once.
    proof_end = ProcessEnd{1, 0};
    auto failed = run_trial_start(env());
    line(failed);
    failed.lock.reset();
    mark_failed_version_told(updates);  // the box was shown
    auto after = run_trial_start(env());
    line(after);
    done(out);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got == "skip") GTEST_SKIP() << "no mount namespace here";
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << got;
  const int end = static_cast<int>(TrialStart::Next::kEnd);
  const int run = static_cast<int>(TrialStart::Next::kRun);
  EXPECT_EQ(lines[0], std::to_string(end) + " starts=1 notice=- fatal=-")
      << "proved, the old version runs";
  EXPECT_EQ(lines[1].rfind(std::to_string(run) + " starts=2 notice=Không cài được cập nhật: bản "
                                                 "1.3.4 không khởi động được",
                           0),
            0u)
      << "failed: the box, then the window: " << lines[1];
  EXPECT_EQ(lines[1].find("Read-only"), std::string::npos) << "no English in the box";
  EXPECT_NE(lines[1].find("nên Zelvik giữ lại bản 1.3.4 fatal=-"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], std::to_string(run) + " starts=2 notice=- fatal=-")
      << "the next start neither proves again nor says it again";
  EXPECT_EQ(journal(), "proving\n") << "nothing could change the journal";
  EXPECT_EQ(tries(), "0\n");
  auto record = read_failed_version(updates);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->both_failed);
  EXPECT_TRUE(record->told);
}

// A read-only installation (a read-only bind mount in a child's mount
// namespace): a start that cannot write its try, or the journal of its
// judgement, runs the old version in its place and writes nothing there.
TEST_F(Trial, AReadOnlyInstallationRunsTheOldVersion) {
  for (const char* count : {"2\n", "0\n"}) {
    SCOPED_TRACE(count);
    write_file(root / "app" / "TRIAL", count);
    const std::string got = in_read_only(root, [&] {
      auto t = run_trial_start(env());
      return std::to_string(static_cast<int>(t.next)) + " starts=" + std::to_string(starts.size()) +
             " old_lock=" + (t.old_lock ? "yes" : "no") +
             " told=" + (t.write_refused ? "yes" : "no");
    });
    if (got == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(got, std::to_string(static_cast<int>(TrialStart::Next::kRunOld)) +
                       " starts=0 old_lock=yes told=yes");
    EXPECT_EQ(tries(), count);
    EXPECT_FALSE(has("app/ROLLBACK"));
  }
}

// The old version's own lock keeps what would replace or remove its tree
// away (an install asks hold_old_version_lock), and its updates folder goes
// once the roll-back is over and nothing holds it.
TEST_F(Trial, TheOldVersionsLockKeepsItsTreeAndItsFolderGoesWithTheRollBack) {
  const fs::path old_lock = old_version_lock(layout, updates);
  auto none = hold_old_version_lock(layout, updates);
  ASSERT_TRUE(none.ok()) << none.error_text();
  EXPECT_FALSE(*none) << "no old version ever ran from app.prev/";
  fs::create_directories(old_lock.parent_path());
  auto running = LockFile::open(old_lock);
  ASSERT_TRUE(running->try_shared().value());
  auto refused = hold_old_version_lock(layout, updates);
  EXPECT_FALSE(refused.ok()) << "an old version runs from app.prev/";
  recover_trees(root, updates);
  EXPECT_TRUE(fs::exists(old_lock)) << "its folder stays while it runs";
  running->close();
  auto held = hold_old_version_lock(layout, updates);
  ASSERT_TRUE(held.ok()) << held.error_text();
  ASSERT_TRUE(*held);
  auto starting = LockFile::open(old_lock);
  EXPECT_FALSE(starting->try_shared().value()) << "none starts while it is held";
  starting->close();
  held->reset();
  // Not while a roll-back is under way in app/; once it is over, it goes.
  write_file(root / "app" / "ROLLBACK", "proving\n");
  recover_trees(root, updates);
  EXPECT_TRUE(fs::exists(old_lock));
  fs::remove(root / "app" / "ROLLBACK");
  recover_trees(root, updates);
  EXPECT_FALSE(fs::exists(old_lock.parent_path()));
  EXPECT_TRUE(fs::exists(updates)) << "the installation's own folder stays";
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

// A process killed at each step of a trial start or of its roll-back (with
// everything else: no old version runs on): app/ holds a tree whose code
// knows the journal, and the next starts go on from what was left: the next
// one finishes what the judge began (a proof cut short is begun again), or
// judges anew; an outcome that was recorded but not yet told is told by it,
// once; and the one after it runs a version.
struct Kill {
  TrialStep step;
  const char* tries_before;
  bool old_proves;                // what the old version does in the killed start
  const char* version_after;      // of app/, right after the kill
  TrialStart::Next next;          // what the next start of app/ does
  bool next_proves;               // the next start proves the old version
  bool next_tells;                // the next start says that both failed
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
  EXPECT_EQ(starts.size(), k.next_proves ? 1u : 0u);
  if (k.next_tells) {
    EXPECT_NE(next.notice.value_or("").find("nên Zelvik giữ lại bản 1.3.4"), std::string::npos)
        << next.notice.value_or("");
    EXPECT_FALSE(read_failed_version(updates)->told) << "told only once its box was shown";
    mark_failed_version_told(updates);  // the box is shown
  } else {
    EXPECT_FALSE(next.notice) << next.notice.value_or("");
  }
  // A start that took a try runs its version, which the user closes
  // cleanly: the try is given back.
  if (next.on_trial) {
    ASSERT_TRUE(give_back_try(next.taken).ok());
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
  // kill came before the judgement), and says nothing.
  starts.clear();
  auto after = run_trial_start(env());
  EXPECT_EQ(after.next, TrialStart::Next::kRun) << "the next start runs app/ as it is";
  EXPECT_TRUE(starts.empty());
  EXPECT_FALSE(after.notice) << "told once";
  after.lock.reset();
  // And the trees are in order after its check: a tree that was on trial is
  // never thrown away before the old one proved itself, and the old
  // version's updates folder goes with the roll-back.
  recover_trees(root, updates);
  EXPECT_EQ(entries(), k.left);
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL")) << "the tree to go back to is off trial";
  EXPECT_FALSE(fs::exists(old_version_lock(layout, updates).parent_path()));
}

std::string kill_name(const ::testing::TestParamInfo<Kill>& info) {
  std::string name(trial_step_name(info.param.step));
  std::erase(name, '-');
  return name + (info.param.old_proves ? "" : "_old_fails");
}

const std::vector<std::string> kBoth = {"app", "app.prev"};
const std::vector<std::string> kAppOnly = {"app"};
using Next = TrialStart::Next;

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledTrialStart,
                         ::testing::Values(
                             // Before the judgement: the next start takes a try, or judges.
                             Kill{TrialStep::kTryWritten, "2\n", true, "1.3.4", Next::kRun, false,
                                  false, "1.3.4", kBoth},
                             Kill{TrialStep::kTryCounted, "1\n", true, "1.3.4", Next::kEnd, true,
                                  false, "1.3.3", kAppOnly},
                             Kill{TrialStep::kRecorded, "0\n", true, "1.3.4", Next::kEnd, true,
                                  false, "1.3.3", kAppOnly},
                             // During the proof: cut short, it is begun again.
                             Kill{TrialStep::kJournalWritten, "0\n", true, "1.3.4", Next::kEnd,
                                  true, false, "1.3.3", kAppOnly},
                             Kill{TrialStep::kOldUp, "0\n", true, "1.3.4", Next::kEnd, true, false,
                                  "1.3.3", kAppOnly},
                             // Proved: the next start puts the old tree back and starts it.
                             Kill{TrialStep::kProved, "0\n", true, "1.3.4", Next::kRestart, false,
                                  false, "1.3.3", kAppOnly},
                             Kill{TrialStep::kFailedOffTrial, "0\n", true, "1.3.4", Next::kRestart,
                                  false, false, "1.3.3", kAppOnly},
                             Kill{TrialStep::kBackSwapped, "0\n", true, "1.3.3", Next::kRun, false,
                                  false, "1.3.3", kAppOnly},
                             Kill{TrialStep::kFailedDiscarded, "0\n", true, "1.3.3", Next::kRun,
                                  false, false, "1.3.3", kAppOnly},
                             // The old version failed, nothing written yet: a proof cut short.
                             Kill{TrialStep::kOldFailed, "0\n", false, "1.3.4", Next::kEnd, true,
                                  false, "1.3.3", kAppOnly},
                             // The outcome recorded (the journal still there, or gone), the box
                             // not yet shown: the next start finishes it and says so.
                             Kill{TrialStep::kOutcomeRecorded, "0\n", false, "1.3.4", Next::kRun,
                                  false, true, "1.3.4", kBoth},
                             Kill{TrialStep::kFailedRestored, "0\n", false, "1.3.4", Next::kRun,
                                  false, true, "1.3.4", kBoth}),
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
  EXPECT_FALSE(got->both_failed);
  mark_failed_version_told(dir.path());
  EXPECT_TRUE(read_failed_version(dir.path())->told);
  ASSERT_TRUE(
      remember_failed_version(dir.path(), FailedVersion{"1.3.4", "cả hai", false, true}).ok());
  got = read_failed_version(dir.path());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->both_failed);
  mark_failed_version_told(dir.path());
  EXPECT_TRUE(read_failed_version(dir.path())->both_failed) << "told, the outcome stays";
  // As earlier versions wrote it: a roll-back's record.
  write_file(dir / std::string(kFailedVersionFile),
             "{\"version\": \"1.3.4\", \"notice\": \"x\", \"told\": true}");
  got = read_failed_version(dir.path());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->both_failed);
  write_file(dir / std::string(kFailedVersionFile), "{\"version\": 1}");
  EXPECT_FALSE(read_failed_version(dir.path())) << "a record of another shape is none";
  // Fields of a later version, of another type: none, never an exception.
  for (const char* field :
       {"\"both_failed\": \"yes\"", "\"both_failed\": 1", "\"went_back_boot\": true"}) {
    write_file(
        dir / std::string(kFailedVersionFile),
        std::string("{\"version\": \"1.3.4\", \"notice\": \"x\", \"told\": false, ") + field + "}");
    EXPECT_FALSE(read_failed_version(dir.path())) << field;
  }
  ASSERT_TRUE(
      remember_failed_version(dir.path(), FailedVersion{"1.3.4", "x", false, true, "b"}).ok());
  EXPECT_EQ(read_failed_version(dir.path())->went_back_boot, "b");

  EXPECT_TRUE(names_same_version("1.3.4", "1.3.4+build.2"));
  EXPECT_FALSE(names_same_version("1.3.4", "1.3.5"));
  EXPECT_FALSE(names_same_version("1.3.4", "1.3.4-rc.1"));
  EXPECT_TRUE(names_same_version("v1", "v1"));
  EXPECT_FALSE(names_same_version("v1", "1.0.0"));
}

}  // namespace
}  // namespace zelvik::update
