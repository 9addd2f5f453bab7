#include "profiles/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "profiles/json_record.h"
#include "runtime/atomic_file.h"
#include "runtime/hex.h"
#include "runtime/lock_file.h"
#include "runtime/os_error.h"
#include "runtime/private_files.h"
#include "runtime/regular_file.h"
#include "runtime/unique_fd.h"

namespace zelvik::desktop_instance {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kOverallLimit = std::chrono::seconds(5);
constexpr auto kRetryPause = milliseconds(25);
constexpr int kConnectTimeoutMs = 250;
constexpr int kClientIoTimeoutMs = 500;
constexpr std::size_t kAnswerLimit = 16;
constexpr std::size_t kEndpointReadLimit = 1024;
constexpr int kServerIoTimeoutMs = 250;
constexpr std::size_t kRequestLimit = 80;

constexpr std::array<std::string_view, 3> kFields = {"port", "nonce", "pid"};

void set_io_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- listener ("profile-focus") -------------------------------------------

// What the listener hands each valid request to, set once the shell can
// carry requests out.
struct FocusNotice {
  std::mutex mu;
  std::function<void()> notify;

  void fire() {
    std::function<void()> n;
    {
      std::lock_guard lock(mu);
      n = notify;
    }
    if (n) n();
  }
};

struct FocusListener {
  std::string nonce;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> focus_requested;
  std::shared_ptr<FocusNotice> notice;
  UniqueFd listener;
  UniqueFd wake;  // read end of the guard's wake-up pipe
};

// One accepted connection: the request line read so far, the end of the
// current read or write, the end of the whole connection, and, once the line
// was right, what is left of "ok\n" to send.
struct FocusConnection {
  UniqueFd fd;
  std::string line;
  Clock::time_point step_end;
  Clock::time_point deadline;
  std::string_view answer;
};

enum class Step { kWait, kClose };

// Reads what the connection has (never past the 80-byte limit, so a long line
// is cut exactly there) and judges the line once it is complete: up to and
// including the first line feed, or 80 bytes, or what came before the end of
// the stream. Only the owner's nonce and a line feed, byte for byte, are
// answered; anything else is closed without a word.
Step read_request(FocusConnection& c, FocusListener& st, const std::string& expected) {
  char buf[kRequestLimit];
  ssize_t got = ::recv(c.fd.get(), buf, kRequestLimit - c.line.size(), MSG_DONTWAIT);
  if (got < 0) {
    return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? Step::kWait : Step::kClose;
  }
  std::string_view chunk(buf, static_cast<std::size_t>(got));
  auto lf = chunk.find('\n');
  c.line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
  const bool complete = got == 0 || lf != std::string_view::npos || c.line.size() >= kRequestLimit;
  if (!complete) {
    c.step_end = Clock::now() + milliseconds(kServerIoTimeoutMs);  // the limit is per read
    return Step::kWait;
  }
  if (c.line != expected) return Step::kClose;
  st.focus_requested->store(true);
  st.notice->fire();
  c.answer = "ok\n";
  c.step_end = Clock::now() + milliseconds(kServerIoTimeoutMs);
  return Step::kWait;
}

// Sends what is left of the answer; a connection that takes it all, or fails
// to, is done.
Step write_answer(FocusConnection& c) {
  ssize_t n = ::send(c.fd.get(), c.answer.data(), c.answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? Step::kWait : Step::kClose;
  }
  c.answer.remove_prefix(static_cast<std::size_t>(n));
  if (!c.answer.empty()) {
    c.step_end = Clock::now() + milliseconds(kServerIoTimeoutMs);
    return Step::kWait;
  }
  return Step::kClose;
}

// Serves every connection from one thread with poll(2): nothing runs while no
// connection is open, and a connection that says nothing holds one place for
// at most 250 ms per read and kFocusConnectionDeadline in all.
void focus_listener(FocusListener st) {
  const std::string expected = st.nonce + "\n";
  std::vector<FocusConnection> conns;  // oldest first
  std::vector<pollfd> fds;
  while (!st.stop->load()) {
    const auto now = Clock::now();
    int timeout = -1;
    for (const auto& c : conns) {
      auto end = std::min(c.step_end, c.deadline);
      auto ms = std::chrono::ceil<milliseconds>(end - now).count();
      ms = std::max<long long>(ms, 0);
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
    }
    fds.clear();
    fds.push_back({st.listener.get(), POLLIN, 0});
    fds.push_back({st.wake.get(), POLLIN, 0});
    for (const auto& c : conns) {
      fds.push_back({c.fd.get(), static_cast<short>(c.answer.empty() ? POLLIN : POLLOUT), 0});
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || st.stop->load()) return;

    // Existing connections first: the answer of a complete line never waits
    // for new arrivals.
    const auto after = Clock::now();
    std::vector<FocusConnection> kept;
    kept.reserve(conns.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      Step step = Step::kWait;
      if (fds[i + 2].revents) {
        step = c.answer.empty() ? read_request(c, st, expected) : write_answer(c);
      }
      if (step == Step::kWait && (after >= c.step_end || after >= c.deadline)) step = Step::kClose;
      if (step == Step::kWait) kept.push_back(std::move(c));
    }
    conns = std::move(kept);

    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(st.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // this owner no longer answers focus requests
    }
    // All places taken: the oldest connection gives way, so connections held
    // open never keep a newer one from being served.
    if (conns.size() >= kMaxFocusConnections) conns.erase(conns.begin());
    const auto accepted = Clock::now();
    conns.push_back(FocusConnection{std::move(conn),
                                    {},
                                    accepted + milliseconds(kServerIoTimeoutMs),
                                    accepted + kFocusConnectionDeadline,
                                    {}});
  }
}

// ---- second process --------------------------------------------------------

// One line of the owner's answer, up to and including the first line feed,
// from at most 16 bytes. Each read waits at most the socket's read timeout; a
// failed or timed-out read ends the line with what came before it.
std::string read_answer(int fd) {
  std::string answer;
  char buf[kAnswerLimit];
  while (answer.size() < kAnswerLimit) {
    ssize_t got = ::recv(fd, buf, kAnswerLimit - answer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      answer.append(chunk.substr(0, lf + 1));
      break;
    }
    answer.append(chunk);
  }
  return answer;
}

Result<void> request_focus(const std::filesystem::path& endpoint_path) {
  auto text = read_regular_file(endpoint_path, kEndpointReadLimit);
  if (!text) return text.error();
  auto ep = deserialize_endpoint(*text);
  if (!ep) return ep.error();
  if (!is_valid_endpoint_nonce(ep->nonce)) return Error{"Invalid profile endpoint"};

  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    pollfd p{sock.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, kConnectTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Error{"connection timed out"};
    if (n < 0) return os_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return os_error(err);
  }
  int flags = ::fcntl(sock.get(), F_GETFL);
  ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_io_timeouts(sock.get(), kClientIoTimeoutMs);
  // Window activation across processes is granted by the window system here;
  // the owner presents its own window when it takes the request.
  if (!send_all(sock.get(), ep->nonce + "\n")) return os_error(errno);
  if (read_answer(sock.get()) != "ok\n") return Error{"Profile did not acknowledge focus"};
  return {};
}

// ---- owner -------------------------------------------------------------------

Result<InstanceGuard> become_owner(const std::filesystem::path& data_dir, LockFile lock);

}  // namespace

struct InstanceGuard::Impl {
  std::filesystem::path endpoint_path;
  std::shared_ptr<std::atomic<bool>> focus_requested;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FocusNotice> notice;
  LockFile lock_file;
  UniqueFd wake_write;
  std::thread listener;
};

namespace {

// A write that failed (a full disk, say) names what could not be written.
Error not_written(const std::filesystem::path& file, const Error& e) {
  return Error{"Không ghi được " + file.string() + ": " + e.text};
}

Result<InstanceGuard> become_owner(const std::filesystem::path& data_dir, LockFile lock) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return os_error(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return os_error(errno);
  }
  Endpoint ep{ntohs(addr.sin_port), random_hex(32), static_cast<std::uint32_t>(::getpid())};

  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->endpoint_path = data_dir / kEndpointFile;
  if (auto w = atomic_replace_file(impl->endpoint_path, write_endpoint_json(ep)); !w) {
    return not_written(impl->endpoint_path, w.error());
  }
  impl->focus_requested = std::make_shared<std::atomic<bool>>(false);
  impl->stop = std::make_shared<std::atomic<bool>>(false);
  impl->notice = std::make_shared<FocusNotice>();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return os_error(errno);
  UniqueFd wake_read(pipe_fds[0]);
  impl->wake_write = UniqueFd(pipe_fds[1]);

  FocusListener st{ep.nonce,     impl->stop,          impl->focus_requested,
                   impl->notice, std::move(listener), std::move(wake_read)};
  try {
    impl->listener = std::thread(focus_listener, std::move(st));
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
  ::pthread_setname_np(impl->listener.native_handle(), "profile-focus");
  impl->lock_file = std::move(lock);
  return InstanceGuard(std::move(impl));
}

}  // namespace

std::string write_endpoint_json(const Endpoint& e) {
  nlohmann::ordered_json j;
  j["port"] = e.port;
  j["nonce"] = e.nonce;
  j["pid"] = e.pid;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Endpoint> deserialize_endpoint(std::string_view text) {
  auto rec = profile::read_json_record(text, kFields, "struct Endpoint");
  if (!rec) return rec.error();
  const auto& r = *rec;
  for (auto f : kFields) {
    if (!r.contains(std::string(f))) return Error{"missing field `" + std::string(f) + "`"};
  }
  const auto& port = r["port"];
  const auto& nonce = r["nonce"];
  const auto& pid = r["pid"];
  if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 0xFFFF) {
    return Error{"invalid value for port: expected u16"};
  }
  if (!nonce.is_string())
    return Error{"invalid type: " + profile::json_kind(nonce) + ", expected a string"};
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > 0xFFFFFFFFull) {
    return Error{"invalid value for pid: expected u32"};
  }
  return Endpoint{static_cast<std::uint16_t>(port.get<std::uint64_t>()), nonce.get<std::string>(),
                  static_cast<std::uint32_t>(pid.get<std::uint64_t>())};
}

bool is_valid_endpoint_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  if (!impl_) return;
  impl_->stop->store(true);
  if (impl_->wake_write) {
    char b = 1;
    (void)!::write(impl_->wake_write.get(), &b, 1);
  }
  if (impl_->listener.joinable()) impl_->listener.join();
  ::unlink(impl_->endpoint_path.c_str());
  impl_->lock_file.close();
  impl_.reset();
}

const std::filesystem::path& InstanceGuard::endpoint_path() const { return impl_->endpoint_path; }
std::shared_ptr<std::atomic<bool>> InstanceGuard::focus_requested() const {
  return impl_->focus_requested;
}
std::shared_ptr<std::atomic<bool>> InstanceGuard::stop() const { return impl_->stop; }

void InstanceGuard::on_focus_request(std::function<void()> notify) {
  std::lock_guard lock(impl_->notice->mu);
  impl_->notice->notify = std::move(notify);
}

Result<AcquireOutcome> acquire_instance(const std::filesystem::path& data_dir) {
  if (auto made = make_private_dirs(data_dir); !made) {
    return Error{"Không tạo được thư mục dữ liệu " + data_dir.string() + ": " + made.error_text()};
  }
  auto lock = LockFile::open(data_dir / kLockFile);
  if (!lock) return lock.error();
  const auto endpoint_path = data_dir / kEndpointFile;
  const auto deadline = Clock::now() + kOverallLimit;
  while (true) {
    auto taken = lock->try_exclusive();
    if (!taken) return taken.error();
    if (*taken) {
      auto guard = become_owner(data_dir, std::move(*lock));
      if (!guard) return guard.error();
      return AcquireOutcome{Owner{std::move(*guard)}};
    }
    if (request_focus(endpoint_path).ok()) return AcquireOutcome{Focused{}};
    if (Clock::now() >= deadline) return Error{std::string(kNotAnswering)};
    std::this_thread::sleep_for(kRetryPause);
  }
}

void take_focus_request(std::atomic<bool>& focus_requested,
                        const std::function<bool()>& focus_main_window) {
  if (!focus_requested.exchange(false)) return;
  bool done = false;
  try {
    done = focus_main_window();
  } catch (...) {
    done = true;  // an error of the window operations is ignored
  }
  if (!done) focus_requested.store(true);  // carried out once "main" exists
}

}  // namespace zelvik::desktop_instance
