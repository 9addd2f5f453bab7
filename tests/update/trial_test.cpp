// A fresh tree on trial: each start takes a try, a start that did not run
// gives it back, a tree that proved itself leaves its trial, a tree whose
// tries are used up goes back to app.prev, and a process killed at each step
// of a trial start leaves a tree that starts.
#include "update/trial.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;

class Trial : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "root";
  InstallLayout layout;
  void SetUp() override {
    make_tree(root / "app.prev", "1.3.3");
    make_tree(root / "app", "1.3.4");
    write_file(root / "app" / "TRIAL", "2\n");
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
  std::string tries() const { return read_file(root / "app" / "TRIAL"); }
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

TEST_F(Trial, OnlyTheRunningTreeCountsAndAnUnreadableCountIsNoneLeft) {
  const struct {
    const char* name;
    const char* trial;  // nullptr: no TRIAL file
    bool other_executable;
    TrialTry::Kind kind;
  } cases[] = {
      {"no marker", nullptr, false, TrialTry::Kind::kNotOnTrial},
      {"another tree's executable", "2\n", true, TrialTry::Kind::kNotOnTrial},
      {"not a number", "x\n", false, TrialTry::Kind::kUsedUp},
      {"empty", "", false, TrialTry::Kind::kUsedUp},
      {"two digits", "12\n", false, TrialTry::Kind::kUsedUp},
  };
  for (const auto& c : cases) {
    fs::remove(root / "app" / "TRIAL");
    if (c.trial) write_file(root / "app" / "TRIAL", c.trial);
    auto t = take_try(layout, c.other_executable ? root / "app.prev" / "zelvik_app" : exe());
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(t->kind, c.kind) << c.name;
    if (c.trial) {
      EXPECT_EQ(tries(), c.trial) << c.name << ": the count is left as it was";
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

TEST_F(Trial, NoTryLeftGoesBackToThePreviousTree) {
  write_file(root / "app" / "TRIAL", "0\n");
  TrialTry t = take();
  ASSERT_EQ(t.kind, TrialTry::Kind::kUsedUp);
  auto back = roll_back_trial(layout, t);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(back->failed_version, "1.3.4");
  EXPECT_EQ(back->old_version, "1.3.3");
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"})) << "the failed tree is removed";
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL"));
  EXPECT_EQ(trial_failed_text(*back),
            "bản 1.3.4 không khởi động được nên Zelvik đã quay lại bản 1.3.3 (its last 2 starts "
            "ended before it had been up for " +
                std::to_string(kTrialGood.count()) + " s)");
}

TEST_F(Trial, WithoutAPreviousTreeTheTreeStaysAndItsTrialEnds) {
  fs::remove_all(root / "app.prev");
  write_file(root / "app" / "TRIAL", "0\n");
  TrialTry t = take();
  auto back = roll_back_trial(layout, t);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error_text(), "there is no earlier version to go back to");
  EXPECT_EQ(version_of("app"), "1.3.4");
  EXPECT_FALSE(fs::exists(root / "app" / "TRIAL"));
}

TEST_F(Trial, AStartThatFindsAnotherWentBackFirstChangesNothing) {
  write_file(root / "app" / "TRIAL", "0\n");
  TrialTry t = take();
  fs::rename(root / "app", root / "app.failed");
  fs::rename(root / "app.prev", root / "app");
  auto back = roll_back_trial(layout, t);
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
  const char* version_after;  // of app/
  const char* tries_after;    // "" when app/ is not on trial
  TrialTry::Kind next;        // what the next start finds
};

class KilledTrialStart : public Trial, public ::testing::WithParamInterface<Kill> {};

TEST_P(KilledTrialStart, LeavesATreeThatStarts) {
  const Kill& k = GetParam();
  write_file(root / "app" / "TRIAL", k.tries_before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto stop = [&k](TrialStep s) {
      if (s == k.step) ::kill(::getpid(), SIGKILL);
    };
    auto t = take_try(layout, exe(), stop);
    if (t && t->kind == TrialTry::Kind::kUsedUp) (void)roll_back_trial(layout, *t, stop);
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
  // And the next check puts the trees in order: no failed tree stays.
  recover_trees(root);
  const std::vector<std::string> left = entries();
  EXPECT_TRUE(left == std::vector<std::string>({"app"}) ||
              left == std::vector<std::string>({"app", "app.prev"}))
      << left.size();
  if (std::string(k.version_after) == "1.3.3") {
    EXPECT_EQ(left, std::vector<std::string>({"app"})) << "the failed tree is gone";
  }
}

std::string kill_name(const ::testing::TestParamInfo<Kill>& info) {
  static const char* names[] = {"TryWritten", "TryCounted", "BackSwapped", "FailedDiscarded"};
  return names[static_cast<int>(info.param.step)];
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, KilledTrialStart,
    ::testing::Values(
        Kill{TrialStep::kTryWritten, "1\n", "1.3.4", "1\n", TrialTry::Kind::kOnTrial},
        Kill{TrialStep::kTryCounted, "1\n", "1.3.4", "0\n", TrialTry::Kind::kUsedUp},
        Kill{TrialStep::kBackSwapped, "0\n", "1.3.3", "", TrialTry::Kind::kNotOnTrial},
        Kill{TrialStep::kFailedDiscarded, "0\n", "1.3.3", "", TrialTry::Kind::kNotOnTrial}),
    kill_name);

}  // namespace
}  // namespace zelvik::update
