#include "runtime/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/os_error.h"
#include "runtime/private_files.h"
#include "runtime/regular_file.h"
#include "runtime/utf8.h"

namespace zelvik::log {

namespace {

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

std::string hex_escape(unsigned char b) {
  static const char* hex = "0123456789abcdef";
  return std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
}

// The escaped form of the character at s[i], or of the ill-formed bytes
// there (each as \xHH); `used` is set to the number of bytes it takes.
std::string escape_one(std::string_view s, std::size_t i, std::size_t& used) {
  std::size_t next = i;
  const std::int32_t c = next_scalar(s, next);
  used = next - i;
  if (c < 0) {
    std::string out;
    for (std::size_t k = i; k < next; ++k) out += hex_escape(static_cast<unsigned char>(s[k]));
    return out;
  }
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return hex_escape(static_cast<unsigned char>(c));
  // C1 controls.
  if (c >= 0x80 && c <= 0x9F) return "\\u00" + hex_escape(static_cast<unsigned char>(c)).substr(2);
  return std::string(s.substr(i, used));
}

constexpr std::size_t kMaxFileSize = 1024 * 1024;
constexpr std::size_t kKeptFiles = 3;
// Records below Warn wait in memory for at most this long (or until this many
// bytes wait), so that a chatty task does not write the file at every record.
constexpr std::chrono::seconds kFlushDelay{1};
constexpr std::size_t kMaxPending = 64 * 1024;

// The log file, written whole records at a time: records go out in write(2)
// calls on a descriptor opened for appending, and a record that cannot be
// written whole (a full disk, a file-size limit) is taken back, so the file
// never ends in a cut record. Warnings and errors are written at once, with
// every record before them; other records within kFlushDelay, when a flush()
// asks, or at exit. Rotated like spdlog's rotating sink: zelvik.log becomes
// zelvik.1.log and so on, kKeptFiles older files kept.
class RecordFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `timer` is a timerfd that a thread of its own waits on to flush.
  RecordFileSink(std::filesystem::path base, int timer) : base_(std::move(base)), timer_(timer) {}

  // Opens (or creates, private) the file; refuses anything but a regular file.
  Result<void> open(bool truncate) {
    fd_.reset();
    auto fd = open_regular_file(base_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, nullptr, 0600);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fchmod(fd->get(), 0600) != 0 || ::fstat(fd->get(), &st) != 0 ||
        (truncate && ::ftruncate(fd->get(), 0) != 0)) {
      return os_error(errno);
    }
    size_ = truncate ? 0 : static_cast<std::size_t>(st.st_size);
    fd_ = std::move(*fd);
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (ends_.empty()) set_timer(true);
    pending_.append(formatted.data(), formatted.size());
    ends_.push_back(pending_.size());
    if (msg.level >= spdlog::level::warn || pending_.size() >= kMaxPending) write_pending();
  }
  void flush_() override { write_pending(); }

 private:
  void set_timer(bool on) {
    if (timer_ < 0 || armed_ == on) return;
    itimerspec when{};
    if (on) when.it_value.tv_sec = kFlushDelay.count();
    if (::timerfd_settime(timer_, 0, &when, nullptr) == 0) armed_ = on;
  }

  // Writes the waiting records: as many at once as fit in the current file.
  void write_pending() {
    set_timer(false);
    std::size_t i = 0;
    while (i < ends_.size()) {
      const std::size_t start = i == 0 ? 0 : ends_[i - 1];
      if (size_ > 0 && size_ + (ends_[i] - start) > kMaxFileSize) rotate();
      if (!fd_) break;  // records that find no file go nowhere
      std::size_t j = i + 1;
      while (j < ends_.size() && size_ + (ends_[j] - start) <= kMaxFileSize) ++j;
      const std::size_t whole = append(start, i, j);
      // A record that did not fit goes nowhere; the next ones are tried.
      i += whole == j - i ? whole : whole + 1;
    }
    pending_.clear();
    ends_.clear();
    if (pending_.capacity() > 2 * kMaxPending) pending_.shrink_to_fit();
  }

  // Appends records [i, j) of pending_, which begin at `start`; how many of
  // them are in the file whole afterwards.
  std::size_t append(std::size_t start, std::size_t i, std::size_t j) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return 0;
    const std::size_t len = ends_[j - 1] - start;
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_.get(), pending_.data() + start + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::size_t whole = 0;
    std::size_t kept = 0;
    while (i + whole < j && ends_[i + whole] - start <= done) {
      kept = ends_[i + whole] - start;
      ++whole;
    }
    if (done > kept) {
      // The rest does not fit: take back the part of a record already written.
      if (::ftruncate(fd_.get(), st.st_size + static_cast<off_t>(kept)) != 0) {
        // A cut record stays: nothing more can be done about it here.
      }
    }
    size_ = static_cast<std::size_t>(st.st_size) + kept;
    return whole;
  }

  void rotate() {
    fd_.reset();
    using Sink = spdlog::sinks::rotating_file_sink_mt;
    for (std::size_t i = kKeptFiles; i > 0; --i) {
      const std::string src = Sink::calc_filename(base_.string(), i - 1);
      const std::string target = Sink::calc_filename(base_.string(), i);
      struct stat st {};
      if (::lstat(src.c_str(), &st) != 0) continue;
      (void)::rename(src.c_str(), target.c_str());
    }
    // A file that could not be moved away starts again empty, so that the log
    // never grows past its size.
    size_ = 0;
    (void)open(/*truncate=*/true);
  }

  std::filesystem::path base_;
  UniqueFd fd_;
  std::size_t size_ = 0;
  // Formatted records not yet written, and where each one ends in it.
  std::string pending_;
  std::vector<std::size_t> ends_;
  int timer_ = -1;
  bool armed_ = false;
};

// Waits on the timer and writes what waits when it fires (a thread that
// sleeps while nothing waits: it wakes once per kFlushDelay at most, and not
// at all when a warning wrote everything first).
void run_flusher(int timer) {
  pthread_setname_np(pthread_self(), "zelvik-log");
  for (;;) {
    std::uint64_t expirations = 0;
    const ssize_t n = ::read(timer, &expirations, sizeof expirations);
    if (n == sizeof expirations) {
      flush();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

}  // namespace

std::string record_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxRecordText) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t used = 0;
    std::string piece = escape_one(text, i, used);
    if (out.size() + piece.size() > kMaxRecordText) {
      out += " \u2026[cut: " + std::to_string(text.size()) + " bytes in all]";
      return out;
    }
    out += piece;
    i += used;
  }
  return out;
}

Result<void> init_file_log(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mu);
  if (g_logger) return {};
  try {
    if (auto made = make_private_dirs(folder); !made) {
      return Error{"the log folder " + folder.string() + " cannot be made: " + made.error_text()};
    }
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (!timer) return Error{"the log's timer cannot be made: " + os_error_text(errno)};
    auto sink = std::make_shared<RecordFileSink>(folder / "zelvik.log", timer.get());
    if (auto opened = sink->open(/*truncate=*/false); !opened) {
      return Error{"the log file cannot be opened: " + opened.error_text()};
    }
    auto logger = std::make_shared<spdlog::logger>("zelvik", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
    logger->set_level(spdlog::level::debug);
    g_logger = logger;
    // The timer and its thread last as long as the process.
    std::thread(run_flusher, timer.release()).detach();
    // Records still waiting are written at a normal exit.
    std::atexit([] { flush(); });
  } catch (const std::exception& e) {
    return Error{std::string("the log cannot be started: ") + e.what()};
  }
  return {};
}

void record(Level level, std::string_view target, std::string_view text) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mu);
    logger = g_logger;
  }
  if (!logger) return;
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case Level::Error:
      l = spdlog::level::err;
      break;
    case Level::Warn:
      l = spdlog::level::warn;
      break;
    case Level::Info:
      l = spdlog::level::info;
      break;
    case Level::Debug:
      l = spdlog::level::debug;
      break;
  }
  try {
    logger->log(l, "[{}] {}", target, record_text(text));
  } catch (...) {
  }
}

void record_at_once(Level level, std::string_view target, std::string_view text) {
  record(level, target, text);
  flush();
}

void flush() {
  std::lock_guard lock(g_mu);
  if (g_logger) g_logger->flush();
}

}  // namespace zelvik::log
