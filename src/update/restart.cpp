#include "update/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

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
  int lock_fd = -1;
  int report_fd = -1;
  int stderr_fd = -1;
  bool lock_adopted = false;
  std::optional<std::string> notice;
};

std::mutex handover_mutex;
Handover handover;  // guarded by handover_mutex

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

std::vector<std::string> child_environment(const std::optional<std::string>& notice) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == kHandoverVariable || name == kNoticeVariable) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kHandoverVariable) + "=" + std::string(kHandoverVersion));
  if (notice) env.push_back(std::string(kNoticeVariable) + "=" + *notice);
  return env;
}

enum class Outcome { Up, Ended, Silent };

}  // namespace

void take_restart_handover() {
  const char* version = std::getenv(std::string(kHandoverVariable).c_str());
  const char* notice = std::getenv(std::string(kNoticeVariable).c_str());
  const bool handed = version && std::string_view(version) == kHandoverVersion;
  std::optional<std::string> text;
  if (notice) text = std::string(notice).substr(0, kMaxNotice);
  ::unsetenv(std::string(kHandoverVariable).c_str());
  ::unsetenv(std::string(kNoticeVariable).c_str());
  if (!handed) return;
  if (!is_kind(kHandedLockFd, S_IFREG) || !is_kind(kReportFd, S_IFSOCK)) return;
  const bool has_stderr = is_open(kHandedStderrFd);
  for (int fd : {kHandedLockFd, kReportFd, kHandedStderrFd}) {
    if (fd != kHandedStderrFd || has_stderr) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  std::lock_guard lock(handover_mutex);
  handover = Handover{true,  kHandedLockFd,  kReportFd, has_stderr ? kHandedStderrFd : -1,
                      false, std::move(text)};
}

std::optional<LockFile> take_handed_install_lock(const fs::path& lock_path) {
  std::lock_guard lock(handover_mutex);
  if (handover.lock_fd < 0) return std::nullopt;
  const int fd = handover.lock_fd;
  handover.lock_fd = -1;
  struct stat handed, named;
  if (::fstat(fd, &handed) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
      handed.st_dev == named.st_dev && handed.st_ino == named.st_ino) {
    handover.lock_adopted = true;
    return LockFile::adopt(fd);
  }
  ::close(fd);
  return std::nullopt;
}

bool report_started() {
  std::lock_guard lock(handover_mutex);
  if (!handover.active) return false;
  handover.active = false;
  if (handover.lock_fd >= 0) ::close(handover.lock_fd);
  handover.lock_fd = -1;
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

Result<void> start_and_confirm(const StartRequest& request) {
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

  std::vector<std::string> env = child_environment(request.notice);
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
  const auto deadline = Clock::now() + request.limit;
  std::string got;
  bool stream_open = true;
  Outcome outcome = Outcome::Silent;
  int status = 0;
  while (true) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{stream_open ? ours.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a process descriptor (an old kernel) the end of the stream
    // stands for the end of the process, checked once a second.
    const long long wait_ms = pidfd.get() < 0 && !stream_open ? std::min(left, 1000LL) : left;
    const int n = ::poll(fds, 2, static_cast<int>(wait_ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (stream_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[16];
      const ssize_t r = ::recv(ours.get(), buf, sizeof buf, 0);
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        if (got.starts_with(kUpLine)) {
          outcome = Outcome::Up;
          break;
        }
        if (got.size() >= kUpLine.size()) stream_open = false;  // not the protocol
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream_open = false;
      }
    }
    const bool ended = pidfd.get() >= 0 ? (fds[1].revents & POLLIN) != 0 : !stream_open;
    if (ended) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        outcome = Outcome::Ended;
        break;
      }
    }
  }

  std::string captured_text = read_captured(captured.get());
  if (!captured_text.empty()) write_all(STDERR_FILENO, captured_text);
  if (outcome == Outcome::Up) return {};
  std::string text;
  if (outcome == Outcome::Silent) {
    (void)::kill(pid, SIGKILL);
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    text = "the new process did not report that its window was up within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.limit).count()) +
           " s";
  } else {
    text = status_text(status);
  }
  // What it wrote after the end of the wait is read too.
  std::string tail = tail_lines(read_captured(captured.get()));
  if (!tail.empty()) text += ": " + tail;
  return Error{text};
}

}  // namespace zelvik::update
