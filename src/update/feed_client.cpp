#include "update/feed_client.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "build_config.h"
#include "runtime/os_error.h"
#include "update/http_get.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update_extra_ca.h"

namespace zelvik::update {

namespace {

// A release manifest is a few hundred bytes; a feed answer beyond this is refused.
constexpr std::uint64_t kMaxManifest = 1u << 20;

#if ZELVIK_TEST_HOOKS
std::atomic<std::int64_t> digest_pause_us{0};
std::atomic<std::uint64_t> digested_bytes{0};
// Set before a download starts, read on the thread that runs it.
std::function<void(const ReleaseFile&)> piece_hook;
std::atomic<bool> digest_thread_fails{false};
#endif

// Takes a prehashed signature's digest of what the memory file took, on a
// thread of its own, beside the transfer instead of after it. The write path
// copies each run a write took (ReleaseFile::append's `written`) into a
// queue of kSlots buffers of kSlotBytes and hands each full buffer over; the
// thread hashes it and gives it back. The queue holds at most
// kDigestQueueBytes: when the thread falls that far behind, the write path
// waits for a buffer, so memory stays bounded whatever the release's size.
// After the last byte the download waits only for what is still queued.
class DigestQueue {
 public:
  explicit DigestQueue(SignatureCheck& check) : check_(check) {
    for (auto& slot : slots_) slot.reset(new char[kSlotBytes]);
#if ZELVIK_TEST_HOOKS
    if (digest_thread_fails.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
#endif
    thread_ = std::thread([this] { run(); });
  }
  ~DigestQueue() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Bytes the file took, in order.
  void written(std::string_view run) {
    while (!run.empty()) {
      const std::size_t n = std::min(run.size(), kSlotBytes - filled_);
      std::memcpy(slots_[handed_ % kSlots].get() + filled_, run.data(), n);
      filled_ += n;
      run.remove_prefix(n);
      if (filled_ == kSlotBytes) hand_over();
    }
  }

  // Every byte is written: hands over the last buffer and waits until the
  // digest has them all.
  void finish() {
    if (filled_ > 0) hand_over();
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

 private:
  static constexpr std::size_t kSlots = kDigestQueueBytes / kDigestSlotBytes;
  static constexpr std::size_t kSlotBytes = kDigestSlotBytes;

  // The buffer being filled goes to the thread; the next one is filled once
  // the thread has given it back.
  void hand_over() {
    std::unique_lock lk(mu_);
    sizes_[handed_ % kSlots] = filled_;
    ++handed_;
    filled_ = 0;
    ready_.notify_one();
    // The next buffer's last use must be hashed before it is written again.
    free_.wait(lk, [&] { return handed_ - hashed_ < kSlots; });
  }

  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      ready_.wait(lk, [&] { return stop_ || done_ || hashed_ < handed_; });
      if (stop_ || hashed_ == handed_) return;
      const std::size_t at = hashed_ % kSlots;
      const std::size_t n = sizes_[at];
      lk.unlock();
      check_.update(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(slots_[at].get()), n));
#if ZELVIK_TEST_HOOKS
      digested_bytes.fetch_add(n);
      if (const auto pause = digest_pause_us.load(); pause > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
      }
#endif
      lk.lock();
      ++hashed_;
      free_.notify_one();
    }
  }

  SignatureCheck& check_;
  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  std::array<std::size_t, kSlots> sizes_{};  // of each buffer handed over
  std::size_t filled_ = 0;                   // the write path's, of slot handed_ % kSlots
  std::mutex mu_;
  std::condition_variable ready_;  // a buffer was handed over, or the end
  std::condition_variable free_;   // a buffer was given back
  std::uint64_t handed_ = 0;       // guarded by mu_; written only by the write path
  std::uint64_t hashed_ = 0;       // guarded by mu_; written only by the thread
  bool done_ = false;              // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;
};

// Calls `use` with the sealed file's bytes, mapped read-only for the call.
Result<void> with_mapped(const ReleaseFile& file,
                         const std::function<Result<void>(std::span<const std::uint8_t>)>& use) {
  if (file.size() == 0) return use({});
  void* p = ::mmap(nullptr, file.size(), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return os_error(errno);
  auto r = use(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), file.size()));
  ::munmap(p, file.size());
  return r;
}

}  // namespace

#if ZELVIK_TEST_HOOKS
void set_digest_pause_for_tests(std::chrono::microseconds per_piece) {
  digest_pause_us.store(per_piece.count());
}

void set_download_piece_hook_for_tests(std::function<void(const ReleaseFile&)> hook) {
  piece_hook = std::move(hook);
}

std::uint64_t digested_bytes_for_tests() { return digested_bytes.load(); }

void set_digest_thread_fails_for_tests(bool fails) { digest_thread_fails.store(fails); }
#endif

bool is_https_url(std::string_view url) {
  // Schemes are case-insensitive: the parsed scheme is compared, never a
  // literal prefix.
  auto parsed = boost::urls::parse_uri(url);
  return parsed && boost::urls::grammar::ci_is_equal(parsed->scheme(), "https");
}

UpdaterConfig build_updater_config(const std::string& endpoint, const std::string& pubkey,
                                   bool require_signed_version,
                                   const std::string& current_version) {
  UpdaterConfig c;
  c.endpoint = endpoint;
  c.pubkey = pubkey;
  c.require_signed_version = require_signed_version;
  c.current_version = current_version;
  c.platform = this_platform();
  c.extra_ca_pem = kUpdateExtraCaPem;
  c.max_download = static_cast<std::uint64_t>(ZELVIK_UPDATE_MAX_DOWNLOAD_MIB) << 20;
  return c;
}

std::string user_agent(const UpdaterConfig& config) {
  return "zelvik-updater/" + config.current_version;
}

std::string too_large_text(std::uint64_t cap) {
  return "Bản cập nhật lớn hơn giới hạn " + std::to_string(cap >> 20) + " MiB.";
}

Result<std::optional<Release>> check_feed(const UpdaterConfig& config) {
  GetRequest req;
  req.url = feed_url(config.endpoint, config.current_version, config.platform);
  req.accept = "application/json";
  req.user_agent = user_agent(config);
  req.time_limit = config.check_timeout;
  req.max_body = kMaxManifest;
  req.too_large_text = "the release manifest is larger than 1 MiB";
  req.extra_ca_pem = config.extra_ca_pem;
  auto answer = http_get(req);
  if (!answer) return answer.error();
  if (answer->status == 204) return std::optional<Release>();
  if (answer->status < 200 || answer->status > 299) return Error{std::string(kFeedStatusError)};
  auto release = read_manifest(answer->body, platform_keys(config.platform));
  if (!release) return release.error();
  if (!is_newer(release->version, config.current_version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<std::shared_ptr<const ReleaseFile>> download_release(const UpdaterConfig& config,
                                                            const Release& release) {
  if (!is_https_url(release.url)) return Error{std::string(kHttpsOnly)};
  // The key and signature are read first so that a prehashed signature's
  // digest is taken while the bytes arrive; a key or signature that cannot
  // be read still fails after the download, with the same text as before.
  auto check = start_release_check(config.pubkey, release.signature);
  const bool streamed = check && check->signature.hashes_as_fed();
  auto file = ReleaseFile::create();
  if (!file) return file.error();
  GetRequest req;
  req.url = release.url;
  req.accept = "application/octet-stream";
  req.user_agent = user_agent(config);
  req.time_limit = config.download_timeout;
  req.max_body = config.max_download;
  req.too_large_text = too_large_text(config.max_download);
  req.extra_ca_pem = config.extra_ca_pem;
  req.min_bytes_per_second = config.min_download_speed;
  req.slow_window = config.slow_window;
  // Each piece goes to the memory file as it arrives; a prehashed
  // signature's digest is fed what each write took. None of it stays in the
  // heap (at most kDigestQueueBytes pass through it on the way to the
  // digest). libcurl hands over one TLS record at a time (at most 16 KiB: an
  // OpenSSL read returns one record, whatever libcurl's receive buffer), so
  // a larger buffer would bring neither fewer pieces nor fewer writes.
  std::optional<DigestQueue> digest;
  ReleaseFile::Written written;
  if (streamed) {
    // A thread that cannot be made is an error of this download, not an
    // exception out of it.
    try {
      digest.emplace(check->signature);
    } catch (const std::exception& e) {
      return Error{std::string("the update digest could not start: ") + e.what()};
    }
    written = [&](std::string_view run) { digest->written(run); };
  }
#if ZELVIK_TEST_HOOKS
  digested_bytes.store(0);
#endif
  req.body_sink = [&](std::string_view piece, std::int64_t declared) -> Result<void> {
    // Room ahead of the bytes in steps, never from the declared length alone.
    if (auto r =
            file->append(piece, declared > 0 ? static_cast<std::uint64_t>(declared) : 0, written);
        !r)
      return r;
#if ZELVIK_TEST_HOOKS
    if (piece_hook) piece_hook(*file);
#endif
    return {};
  };
  auto answer = http_get(req);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return Error{"Download request failed with status: " + std::to_string(answer->status)};
  }
  // Sealed before the check ends: the bytes checked can no longer change.
  if (auto r = file->seal(); !r) return r.error();
  if (digest) digest->finish();
  auto sealed = std::make_shared<const ReleaseFile>(std::move(*file));
  if (!check) return check.error();
  if (streamed) {
    if (auto r = finish_release_check(*check, release.version, config.require_signed_version); !r)
      return r.error();
    return sealed;
  }
  // A legacy signature is made over the bytes themselves: checked over the
  // sealed file mapped for the moment of the check.
  auto verified = with_mapped(*sealed, [&](std::span<const std::uint8_t> data) {
    return check->signature.finish_over(data);
  });
  if (!verified) return verified.error();
  if (config.require_signed_version) {
    if (auto r = check_signed_version(check->trusted_comment, release.version); !r)
      return r.error();
  }
  return sealed;
}

}  // namespace zelvik::update
