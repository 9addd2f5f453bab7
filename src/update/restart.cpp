#include "update/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "runtime/os_error.h"
#include "runtime/unique_fd.h"

extern char** environ;

namespace zelvik::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A notice longer than this is cut: it only ever holds one error text.
constexpr std::size_t kMaxNotice = 4096;
// What the installer keeps of the started process's standard error.
constexpr off_t kMaxCaptured = 64 * 1024;
// How much of the end of it goes into the error text.
constexpr std::size_t kMaxTail = 600;
constexpr int kTailLines = 3;

struct Handover {
  bool active = false;
  bool progress = false;  // v2: progress lines are read
  int lock_fd = -1;
  int report_fd = -1;
  int stderr_fd = -1;
  bool lock_adopted = false;
  std::optional<std::string> notice;
  // Copies of the lock and the socket for watch_start, made at once: the
  // lock's own descriptor may be adopted and closed before the watch starts.
  int watch_lock_fd = -1;
  int watch_socket_fd = -1;
};

// What watch_start follows of the start.
struct StartWatch {
  Clock::time_point started = Clock::now();
  Clock::time_point last_step = started;
  std::string step;  // the last step reported
  bool up = false;
  bool fatal_box = false;  // the start ends after its fatal text: nothing to judge
  int wake_fd = -1;        // an eventfd: a step was reported, or the start is up
};

std::mutex handover_mutex;
Handover handover;  // guarded by handover_mutex
StartWatch watch;   // guarded by handover_mutex

bool is_kind(int fd, mode_t kind) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A copy of `fd` numbered 10 or higher, so that the child's dup2 onto 2 to 5
// never overwrites another source.
int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

std::string status_text(int status) {
  if (WIFEXITED(status)) {
    return "the new process ended with exit code " + std::to_string(WEXITSTATUS(status)) +
           " before its window was up";
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    return "the new process was ended by signal " + std::to_string(sig) +
           (name ? std::string(" (") + name + ")" : std::string()) + " before its window was up";
  }
  return "the new process ended before its window was up";
}

ProcessEnd end_of(int status) {
  ProcessEnd end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// The captured standard error, at most its last kMaxCaptured bytes.
std::string read_captured(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const off_t from = std::max<off_t>(0, st.st_size - kMaxCaptured);
  std::string out(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The last few non-empty lines, joined with " / " and cut to kMaxTail bytes.
std::string tail_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t end = text.size();
  while (end > 0 && static_cast<int>(lines.size()) < kTailLines) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.insert(lines.begin(), line);
    if (start == 0) break;
    end = start - 1;
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " / ") + l;
  if (out.size() > kMaxTail) out = "…" + out.substr(out.size() - kMaxTail);
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> child_environment(const std::optional<std::string>& notice,
                                           std::string_view protocol) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == kHandoverVariable || name == kNoticeVariable) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kHandoverVariable) + "=" + std::string(protocol));
  if (notice) env.push_back(std::string(kNoticeVariable) + "=" + *notice);
  return env;
}

bool valid_step(std::string_view step) {
  if (step.empty() || step.size() > kMaxStepName) return false;
  return std::all_of(step.begin(), step.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void wake_watch() {
  if (watch.wake_fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(watch.wake_fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

template <class D>
long long seconds_of(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The watch's thread: `socket` and `lock` are its own copies of the handed
// report socket and installation.lock (-1 without a handover).
void run_watch(int socket, int lock, int wake, bool end_if_late, Clock::duration silence,
               Clock::duration whole) {
  bool installer_gone = false;
  while (true) {
    Clock::time_point started, last_step;
    std::string step;
    {
      std::lock_guard g(handover_mutex);
      if (watch.up) break;
      // A start showing its fatal text is over: it is not ended while the
      // user reads it.
      if (watch.fatal_box) end_if_late = false;
      started = watch.started;
      last_step = watch.last_step;
      step = watch.step;
    }
    const auto now = Clock::now();
    // An orphan lets the other starts of the installation in.
    if (lock >= 0 && (installer_gone || now - started >= whole)) {
      int rc;
      do {
        rc = ::flock(lock, LOCK_SH);
      } while (rc != 0 && errno == EINTR);
      ::close(lock);
      lock = -1;
    }
    if (end_if_late && (now - last_step >= silence || now - started >= whole)) {
      const bool silent = now - last_step >= silence;
      std::string text = "Zelvik: the start ";
      text += silent ? "reported no step for " + std::to_string(seconds_of(silence)) + " s"
                     : "was not done within " + std::to_string(seconds_of(whole)) + " s";
      text += step.empty() ? std::string() : " (its last step: " + step + ")";
      text += "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      ::_exit(1);
    }
    if (lock < 0 && !end_if_late) break;
    Clock::time_point next = Clock::time_point::max();
    if (lock >= 0) next = std::min(next, started + whole);
    if (end_if_late) next = std::min({next, last_step + silence, started + whole});
    const long long wait_ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
    pollfd fds[2] = {{wake, POLLIN, 0}, {installer_gone ? -1 : socket, POLLIN | POLLRDHUP, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, 60000)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
    // The installer never writes: anything readable on the socket is its end.
    if (n > 0 && fds[1].revents) installer_gone = true;
  }
  if (lock >= 0) ::close(lock);
  if (socket >= 0) ::close(socket);
}

// Marks every descriptor from 3 up close-on-exec: what this process was
// started with stays open in it, and goes no further.
void close_inherited_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without CLOSE_RANGE_CLOEXEC: one by one.
  std::error_code ec;
  std::vector<int> fds;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (fd >= 3) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void take_restart_handover() {
  const char* version = std::getenv(std::string(kHandoverVariable).c_str());
  const char* notice = std::getenv(std::string(kNoticeVariable).c_str());
  const bool v2 = version && std::string_view(version) == kHandoverV2;
  const bool handed = v2 || (version && std::string_view(version) == kHandoverV1);
  std::optional<std::string> text;
  if (notice) text = std::string(notice).substr(0, kMaxNotice);
  ::unsetenv(std::string(kHandoverVariable).c_str());
  ::unsetenv(std::string(kNoticeVariable).c_str());
  close_inherited_on_exec();
  if (!handed) return;
  if (!is_kind(kHandedLockFd, S_IFREG) || !is_kind(kReportFd, S_IFSOCK)) return;
  const bool has_stderr = is_open(kHandedStderrFd);
  for (int fd : {kHandedLockFd, kReportFd, kHandedStderrFd}) {
    if (fd != kHandedStderrFd || has_stderr) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  std::lock_guard lock(handover_mutex);
  handover = Handover{
      true,           v2, kHandedLockFd, kReportFd, has_stderr ? kHandedStderrFd : -1, false,
      std::move(text)};
  handover.watch_lock_fd = ::fcntl(kHandedLockFd, F_DUPFD_CLOEXEC, 10);
  handover.watch_socket_fd = ::fcntl(kReportFd, F_DUPFD_CLOEXEC, 10);
}

void watch_start(bool end_if_late, std::chrono::milliseconds silence,
                 std::chrono::milliseconds whole) {
  int socket = -1, lock = -1, wake = -1;
  {
    std::lock_guard g(handover_mutex);
    if (watch.wake_fd >= 0 || (!handover.active && !end_if_late)) return;
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return;
    watch.wake_fd = wake;
    if (handover.active) {
      // The thread owns the copies from now on.
      socket = std::exchange(handover.watch_socket_fd, -1);
      lock = std::exchange(handover.watch_lock_fd, -1);
    }
  }
  try {
    std::thread(run_watch, socket, lock, wake, end_if_late,
                std::chrono::duration_cast<Clock::duration>(silence),
                std::chrono::duration_cast<Clock::duration>(whole))
        .detach();
  } catch (...) {
    // Without the watch the start is judged by the installer alone.
    if (socket >= 0) ::close(socket);
    if (lock >= 0) ::close(lock);
  }
}

void report_progress(std::string_view step) {
  if (!valid_step(step)) return;
  std::lock_guard lock(handover_mutex);
  watch.last_step = Clock::now();
  watch.step = std::string(step);
  wake_watch();
  if (!handover.active || !handover.progress || handover.report_fd < 0) return;
  const std::string line = std::string(kProgressPrefix) + std::string(step) + "\n";
  ssize_t n;
  do {
    n = ::send(handover.report_fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

namespace {

// The handed lock's descriptor is the file at `lock_path`; under handover_mutex.
bool handed_is(const fs::path& lock_path) {
  struct stat handed, named;
  return handover.lock_fd >= 0 && ::fstat(handover.lock_fd, &handed) == 0 &&
         ::stat(lock_path.c_str(), &named) == 0 && handed.st_dev == named.st_dev &&
         handed.st_ino == named.st_ino;
}

}  // namespace

bool has_handed_install_lock(const fs::path& lock_path) {
  std::lock_guard lock(handover_mutex);
  return handed_is(lock_path);
}

void report_fatal_box(bool outside) {
  report_progress(outside ? kOutsideFatalBoxStep : kFatalBoxStep);
  std::lock_guard lock(handover_mutex);
  watch.fatal_box = true;
  wake_watch();
  // A v1 reader learns only this line besides "up" (v2 had it as a step).
  if (!outside || !handover.active || handover.progress || handover.report_fd < 0) return;
  const std::string line = std::string(kProgressPrefix) + std::string(kOutsideFatalBoxStep) + "\n";
  ssize_t n;
  do {
    n = ::send(handover.report_fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

std::optional<LockFile> take_handed_install_lock(const fs::path& lock_path) {
  std::lock_guard lock(handover_mutex);
  if (handover.lock_fd < 0) return std::nullopt;
  const bool ours = handed_is(lock_path);
  const int fd = handover.lock_fd;
  handover.lock_fd = -1;
  if (ours) {
    handover.lock_adopted = true;
    return LockFile::adopt(fd);
  }
  ::close(fd);
  return std::nullopt;
}

bool report_started() {
  std::lock_guard lock(handover_mutex);
  watch.up = true;
  wake_watch();
  if (!handover.active) return false;
  handover.active = false;
  if (handover.lock_fd >= 0) ::close(handover.lock_fd);
  handover.lock_fd = -1;
  // Copies no watch took.
  for (int* fd : {&handover.watch_lock_fd, &handover.watch_socket_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (handover.stderr_fd >= 0) {
    (void)::dup2(handover.stderr_fd, STDERR_FILENO);
    ::close(handover.stderr_fd);
    handover.stderr_fd = -1;
  }
  if (handover.report_fd >= 0) {
    ssize_t n;
    do {
      n = ::send(handover.report_fd, kUpLine.data(), kUpLine.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ::close(handover.report_fd);
    handover.report_fd = -1;
  }
  return handover.lock_adopted;
}

std::optional<std::string> take_restart_notice() {
  std::lock_guard lock(handover_mutex);
  if (!handover.notice) return std::nullopt;
  auto text = std::move(handover.notice);
  handover.notice.reset();
  return text;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<StartOutcome> start_process(const StartRequest& request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return os_error(errno);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  UniqueFd captured(::memfd_create("zelvik-restart-stderr", MFD_CLOEXEC));
  if (captured.get() < 0) return os_error(errno);
  // The installer's own standard error, or /dev/null when it has none.
  UniqueFd own_err(high_copy(STDERR_FILENO));
  if (!own_err) own_err.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  UniqueFd lock_src(high_copy(request.install_lock_fd));
  UniqueFd report_src(high_copy(theirs.get()));
  UniqueFd err_src(own_err.get() >= 0 ? high_copy(own_err.get()) : -1);
  UniqueFd capture_src(high_copy(captured.get()));
  if (lock_src.get() < 0 || report_src.get() < 0 || err_src.get() < 0 || capture_src.get() < 0) {
    return os_error(errno);
  }

  std::vector<std::string> env = child_environment(request.notice, request.protocol);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(request.executable.string());
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lock_src.get(), kHandedLockFd);
  posix_spawn_file_actions_adddup2(&actions, report_src.get(), kReportFd);
  posix_spawn_file_actions_adddup2(&actions, err_src.get(), kHandedStderrFd);
  posix_spawn_file_actions_adddup2(&actions, capture_src.get(), STDERR_FILENO);
  // Nothing else of this process (its locks, sockets) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, kHandedStderrFd + 1);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, request.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_error(rc);
  // Only the child holds its end now: its exit reads as the end of the stream.
  theirs.reset();
  lock_src.reset();
  report_src.reset();
  err_src.reset();
  capture_src.reset();

  // A process descriptor, readable once the process has ended (through the
  // system call: glibc 2.36's wrapper lacks C linkage for C++).
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto started = Clock::now();
  auto last_report = started;
  std::string got;   // what the process wrote that is not a whole line yet
  std::string step;  // the last step it reported
  bool stream_open = true;
  bool outside_end = false;  // it reported its fatal box for an outside cause
  StartOutcome::Kind outcome = StartOutcome::Kind::kLate;
  bool silent = false;
  int status = 0;
  while (true) {
    const auto now = Clock::now();
    if (now - last_report >= request.silence || now - started >= request.whole) {
      silent = now - last_report >= request.silence;
      break;
    }
    const auto next = std::min(last_report + request.silence, started + request.whole);
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    pollfd fds[2] = {{stream_open ? ours.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a process descriptor (an old kernel) the end of the stream
    // stands for the end of the process, checked once a second.
    const long long wait_ms = pidfd.get() < 0 && !stream_open ? std::min(left, 1000LL) : left;
    const int n = ::poll(fds, 2, static_cast<int>(std::min(wait_ms, 60000LL)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (stream_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      const ssize_t r = ::recv(ours.get(), buf, sizeof buf, 0);
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        // Whole lines: "up", or with v2 "progress <step>"; anything else
        // is not the protocol, and the process is judged by its end.
        for (auto eol = got.find('\n'); stream_open && eol != std::string::npos;
             eol = got.find('\n')) {
          const std::string line = got.substr(0, eol + 1);
          got.erase(0, eol + 1);
          if (line == kUpLine) {
            outcome = StartOutcome::Kind::kUp;
            break;
          }
          const std::string_view body(line.data(), line.size() - 1);
          const std::string_view reported =
              body.starts_with(kProgressPrefix) ? body.substr(kProgressPrefix.size()) : "";
          if (request.protocol == kHandoverV2 && valid_step(reported)) {
            step = std::string(reported);
            last_report = Clock::now();
            outside_end = reported == kOutsideFatalBoxStep;
          } else if (reported == kOutsideFatalBoxStep) {
            // v1: the one line besides "up"; its silence bound runs on.
            outside_end = true;
          } else {
            stream_open = false;
          }
        }
        if (outcome == StartOutcome::Kind::kUp) break;
        if (got.size() > kProgressPrefix.size() + kMaxStepName + 1) stream_open = false;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream_open = false;
      }
    }
    const bool ended = pidfd.get() >= 0 ? (fds[1].revents & POLLIN) != 0 : !stream_open;
    if (ended) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        outcome = StartOutcome::Kind::kEnded;
        break;
      }
    }
  }

  std::string captured_text = read_captured(captured.get());
  if (!captured_text.empty()) write_all(STDERR_FILENO, captured_text);
  StartOutcome out;
  out.kind = outcome;
  if (outcome == StartOutcome::Kind::kUp) {
    out.pid = pid;
    return out;
  }
  std::string text;
  const std::string last = step.empty() ? std::string() : " (its last step: " + step + ")";
  if (outcome == StartOutcome::Kind::kLate) {
    text = silent ? "the new process reported nothing for " +
                        std::to_string(seconds_of(request.silence)) + " s" + last
                  : "the new process was not up within " +
                        std::to_string(seconds_of(request.whole)) + " s" + last;
    if (request.kill_when_late) {
      (void)::kill(pid, SIGKILL);
      pid_t w;
      do {
        w = ::waitpid(pid, &status, 0);
      } while (w < 0 && errno == EINTR);
    } else {
      out.pid = pid;
    }
  } else {
    text = status_text(status);
    const ProcessEnd end = end_of(status);
    out.exit_code = end.exit_code;
    out.signal = end.signal;
    out.outside_end = outside_end;
  }
  // What it wrote after the end of the wait is read too.
  std::string tail = tail_lines(read_captured(captured.get()));
  if (!tail.empty()) text += ": " + tail;
  out.text = std::move(text);
  return out;
}

Result<void> start_and_confirm(const StartRequest& request) {
  auto outcome = start_process(request);
  if (!outcome) return outcome.error();
  if (outcome->kind == StartOutcome::Kind::kUp) return {};
  return Error{outcome->text};
}

std::optional<ProcessEnd> wait_for_child(pid_t pid,
                                         std::optional<std::chrono::milliseconds> limit) {
  // Readable once the process has ended; without it (an old kernel) its end
  // is looked for every 100 ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  while (true) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return end_of(status);
    // Not a child of this process (or already waited for): nothing to wait for.
    if (w < 0 && errno != EINTR) return ProcessEnd{};
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    long long wait_ms = 60000;
    if (limit) {
      wait_ms = std::min<long long>(
          wait_ms,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    }
    if (pidfd.get() < 0) wait_ms = std::min(wait_ms, 100LL);
    pollfd fd{pidfd.get(), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(wait_ms));
  }
}

}  // namespace zelvik::update
