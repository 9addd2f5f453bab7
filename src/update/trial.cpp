// The running process's part of the trial: what it took at its start (its
// try, its lock), what it says, the notice it shows once, and the version it
// starts instead of itself.
#include "update/trial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/os_error.h"
#include "runtime/regular_file.h"
#include "self_update.h"
#include "update/failed_version.h"
#include "update/install_lock.h"
#include "update/progress_window.h"
#include "update/start_box.h"
#include "update/trial_internal.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

// What this start said, for the log once it is open (a few lines at most).
std::mutex said_mutex;
std::vector<std::string> said;  // guarded by said_mutex
constexpr std::size_t kMaxSaid = 32;

// A display refused for a moment (a server that resets when its last client
// leaves) is tried again this long before a start gives up judging.
constexpr auto kDisplayRetry = std::chrono::seconds(2);

std::mutex running_mutex;
TrialTry running;                    // guarded by running_mutex
std::optional<LockFile> trial_lock;  // guarded by running_mutex
// The updates folder whose record holds the notice this start shows.
std::optional<fs::path> notice_folder;  // guarded by running_mutex
// The text this start shows of its notice.
std::string notice_text;  // guarded by running_mutex

#if ZELVIK_TEST_HOOKS
// Test builds: ZELVIK_TEST_TRIAL_PAUSE=<seconds> holds this start right after
// it has taken its try, as a start that is slow to go on would be, and
// ZELVIK_TEST_TRIAL_PAUSE_AT=<step name>:<seconds> once it has done that step
// (ended early once the file ZELVIK_TEST_TRIAL_GO names is there);
// ZELVIK_TEST_TRIAL_KILL=<step name> kills it (SIGKILL) once it has done that
// step, as a power cut would; ZELVIK_TEST_START_PAUSE=<seconds> holds it
// before it looks at anything. None reaches the processes it starts.
TrialObserver test_observer() {
  const char* pause = std::getenv("ZELVIK_TEST_TRIAL_PAUSE");
  const char* pause_at = std::getenv("ZELVIK_TEST_TRIAL_PAUSE_AT");
  const char* kill = std::getenv("ZELVIK_TEST_TRIAL_KILL");
  int seconds = pause ? std::atoi(pause) : -1;
  std::string pause_step = seconds >= 0 ? std::string(trial_step_name(TrialStep::kTryTaken)) : "";
  if (pause_at) {
    const std::string at = pause_at;
    const auto colon = at.find(':');
    pause_step = at.substr(0, colon);
    seconds = colon == std::string::npos ? 0 : std::atoi(at.c_str() + colon + 1);
  }
  const std::string kill_at = kill ? kill : "";
  const char* go = std::getenv("ZELVIK_TEST_TRIAL_GO");
  const std::string go_file = go ? go : "";
  ::unsetenv("ZELVIK_TEST_TRIAL_PAUSE");
  ::unsetenv("ZELVIK_TEST_TRIAL_PAUSE_AT");
  ::unsetenv("ZELVIK_TEST_TRIAL_KILL");
  ::unsetenv("ZELVIK_TEST_TRIAL_GO");
  if (pause_step.empty() && kill_at.empty()) return {};
  return [seconds, pause_step, kill_at, go_file](TrialStep step) {
    if (!pause_step.empty() && trial_step_name(step) == pause_step) {
      say("test hook: paused at " + pause_step);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      struct stat st;
      while (std::chrono::steady_clock::now() < until &&
             (go_file.empty() || ::stat(go_file.c_str(), &st) != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!kill_at.empty() && trial_step_name(step) == kill_at) {
      say("test hook: killed at " + kill_at);
      ::kill(::getpid(), SIGKILL);
    }
  };
}

void test_start_pause() {
  if (const char* pause = std::getenv("ZELVIK_TEST_START_PAUSE")) {
    const int seconds = std::atoi(pause);
    ::unsetenv("ZELVIK_TEST_START_PAUSE");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}
#else
TrialObserver test_observer() { return {}; }
void test_start_pause() {}
#endif

// This boot's id, or "" when the system does not say.
std::string boot_id() {
  auto text = read_regular_file("/proc/sys/kernel/random/boot_id", 64);
  std::string id = text ? *text : std::string();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The file whose presence says that the reason a start could not write was
// told in this session (the user's run-time folder is emptied at logout),
// or none without that folder.
std::optional<fs::path> write_refused_told_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  auto program = app_update::installation_program();
  if (!program) return std::nullopt;
  return fs::path(runtime) /
         ("com.zelvik.nativeshell.write-refused." + app_update::installation_key(*program));
}

[[noreturn]] void start_instead(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> copies;
  copies.push_back(executable.string());
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  say("cannot start " + executable.string() + ": " + last_os_error_text());
  std::fflush(stderr);
  ::_exit(0);
}

// Says why a start cannot write what the trial needs: on standard error, and
// in a box once (until a start's trial writes again).
void tell_write_refused(const std::string& text) {
  say(text);
  const auto told = write_refused_told_file();
  struct stat st;
  if (told && ::lstat(told->c_str(), &st) == 0) return;
  if (!show_start_box(text, kUpdateBoxTitle, StartBoxKind::kWarning) || !told) return;
  const int fd = ::open(told->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void say(const std::string& text) {
  std::fprintf(stderr, "Zelvik: %s\n", text.c_str());
  std::fflush(stderr);
  std::lock_guard g(said_mutex);
  if (said.size() < kMaxSaid) said.push_back(text);
}

std::string_view trial_step_name(TrialStep step) {
  switch (step) {
    case TrialStep::kTryWritten:
      return "try-written";
    case TrialStep::kTryCounted:
      return "try-counted";
    case TrialStep::kTryTaken:
      return "try-taken";
    case TrialStep::kRecorded:
      return "recorded";
    case TrialStep::kJournalWritten:
      return "journal-written";
    case TrialStep::kOldUp:
      return "old-up";
    case TrialStep::kProved:
      return "proved";
    case TrialStep::kFailedOffTrial:
      return "failed-off-trial";
    case TrialStep::kBackSwapped:
      return "back-swapped";
    case TrialStep::kFailedDiscarded:
      return "failed-discarded";
    case TrialStep::kOldFailed:
      return "old-failed";
    case TrialStep::kOutcomeRecorded:
      return "outcome-recorded";
    case TrialStep::kFailedRestored:
      return "failed-restored";
  }
  return "?";
}

TrialStart begin_trial_start() {
  if (!ZELVIK_SELF_UPDATE) return {};
  test_start_pause();
  auto layout = running_layout();
  if (!layout) return {};
  // Named from the installation, not from the running program's file (which
  // a roll-back may have removed meanwhile); made when the trial needs it.
  auto dir = app_update::updates_dir_path();
  if (!dir) return {};
  TrialStartEnv env;
  env.layout = *layout;
  env.executable = "/proc/self/exe";
  env.updates_folder = *dir;
  env.handed_lock = has_handed_install_lock(*dir / app_update::kInstallationLock);
  env.args = own_arguments();
  env.hold_display = [] { return hold_session_display(kDisplayRetry); };
  env.boot_id = boot_id();
  env.start = start_process;
  env.wait = wait_for_child;
  env.while_starting = run_with_progress_window;
  env.observer = test_observer();
  TrialStart t = run_trial_start(env);
  if (t.write_refused) {
    tell_write_refused(*t.write_refused);
  } else if (t.next == TrialStart::Next::kRun && (t.on_trial || t.lock)) {
    // The trial wrote again: a later refusal is told again.
    if (auto told = write_refused_told_file()) (void)::unlink(told->c_str());
  }
  switch (t.next) {
    case TrialStart::Next::kRestart:
      start_instead(layout->executable, env.args);
    case TrialStart::Next::kRunOld:
      // The old version's lock goes with the program started in this
      // process's place, and stays held as long as it runs (the program
      // keeps it from the processes it starts itself).
      if (t.old_lock) {
        const int fd = t.old_lock->fd();
        (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
      }
      start_instead(layout->root / kPrevDir / kExecutableName, env.args);
    case TrialStart::Next::kEnd:
      std::fflush(stderr);
      ::_exit(0);
    case TrialStart::Next::kRun:
    case TrialStart::Next::kFatal:
      break;
  }
  std::lock_guard g(running_mutex);
  trial_lock = std::move(t.lock);
  t.lock.reset();
  if (t.on_trial) running = std::move(t.taken);
  if (t.notice) {
    notice_folder = *dir;
    notice_text = *t.notice;
  }
  return t;
}

void NoticeClaim::shown() {
  std::optional<fs::path> folder;
  {
    std::lock_guard g(running_mutex);
    folder = std::move(notice_folder);
    notice_folder.reset();
  }
  if (folder) mark_failed_version_told(*folder);
}

std::optional<NoticeClaim> claim_trial_notice() {
  fs::path folder;
  std::string text;
  {
    std::lock_guard g(running_mutex);
    if (!notice_folder) return std::nullopt;
    folder = *notice_folder;
    text = notice_text;
  }
  // The record's own file, locked while the box is open: a start at the same
  // moment finds it held and shows nothing; once the box is closed the file
  // says told (a new file in its place, which a later start reads).
  auto fd = open_regular_file(folder / kFailedVersionFile, O_RDONLY);
  if (!fd) return std::nullopt;
  LockFile lock = LockFile::adopt(fd->release());
  auto taken = lock.try_exclusive();
  if (!taken || !*taken) return std::nullopt;
  auto record = read_failed_version(folder);
  if (!record || record->told || record->notice != text) return std::nullopt;
  return NoticeClaim(std::move(lock));
}

std::vector<std::string> take_trial_reports() {
  std::lock_guard g(said_mutex);
  std::vector<std::string> out;
  out.swap(said);
  return out;
}

std::optional<LockFile> take_trial_install_lock() {
  std::lock_guard g(running_mutex);
  std::optional<LockFile> out = std::move(trial_lock);
  trial_lock.reset();
  return out;
}

void give_back_trial_try() {
  std::lock_guard g(running_mutex);
  if (running.kind != TrialTry::Kind::kOnTrial) return;
  (void)give_back_try(running);
  running = TrialTry{};
}

bool on_trial() {
  std::lock_guard g(running_mutex);
  return running.kind == TrialTry::Kind::kOnTrial || running.kind == TrialTry::Kind::kUsedUp;
}

void end_trial() {
  std::lock_guard g(running_mutex);
  if (running.kind != TrialTry::Kind::kOnTrial && running.kind != TrialTry::Kind::kUsedUp) return;
  (void)end_trial_of(running);
  running = TrialTry{};
}

}  // namespace zelvik::update
