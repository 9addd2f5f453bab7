#include "update/feed_client.h"

#include <sys/mman.h>

#include <atomic>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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

// A download's pieces are this large (libcurl's receive buffer): fewer
// calls and writes for a large release.
constexpr long kDownloadPiece = 256 * 1024;

#if ZELVIK_TEST_HOOKS
std::atomic<std::int64_t> digest_pause_us{0};
// Set before a download starts, read on the thread that runs it.
std::function<void(const ReleaseFile&)> piece_hook;
#endif

// Feeds a prehashed signature's digest from the memory file, behind the
// download and on a thread of its own: the digest runs beside the transfer
// instead of after it. The thread reads only bytes already written, a piece
// at a time; after the last byte the download waits only for what it has not
// taken yet.
class DigestBehind {
 public:
  DigestBehind(const ReleaseFile& file, SignatureCheck& check) : file_(file), check_(check) {
    thread_ = std::thread([this] { run(); });
  }
  ~DigestBehind() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  DigestBehind(const DigestBehind&) = delete;
  DigestBehind& operator=(const DigestBehind&) = delete;

  // The file holds `size` bytes now.
  void grown(std::uint64_t size) {
    bool tell;
    {
      std::lock_guard g(mu_);
      tell = size - written_ >= kWake || waiting_;
      written_ = size;
    }
    if (tell) wake_.notify_one();
  }

  // Every byte is written: waits until the digest has them all.
  Result<void> finish() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    return error_ ? Result<void>(*error_) : Result<void>();
  }

 private:
  static constexpr std::uint64_t kWake = 1u << 20;

  void run() {
    std::unique_ptr<char[]> piece(new char[kDownloadPiece]);
    std::uint64_t at = 0;
    while (true) {
      std::uint64_t until;
      {
        std::unique_lock lk(mu_);
        waiting_ = true;
        wake_.wait(lk, [&] { return stop_ || done_ || written_ > at; });
        waiting_ = false;
        if (stop_ || (done_ && written_ == at)) return;
        until = written_;
      }
      while (at < until) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadPiece, until - at));
        // The file descriptor alone: the file's own size is the writer's.
        auto got = read_fd_at(file_.fd(), at, piece.get(), n);
        if (!got || *got < n) {
          error_ = got ? Error{"the update file ended early"} : got.error();
          return;
        }
        check_.update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.get()), n));
        at += n;
#if ZELVIK_TEST_HOOKS
        if (const auto pause = digest_pause_us.load(); pause > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(pause));
        }
#endif
      }
    }
  }

  const ReleaseFile& file_;
  SignatureCheck& check_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::uint64_t written_ = 0;   // guarded by mu_
  bool waiting_ = false;        // guarded by mu_
  bool done_ = false;           // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::optional<Error> error_;  // the thread's, read after it ended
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
  req.receive_buffer = kDownloadPiece;
  // Each piece goes to the memory file as it arrives; a prehashed
  // signature's digest follows behind it. None of it stays in the heap.
  std::optional<DigestBehind> digest;
  if (streamed) digest.emplace(*file, check->signature);
  req.body_sink = [&](std::string_view piece, std::int64_t declared) -> Result<void> {
    // Room ahead of the bytes in steps, never from the declared length alone.
    if (auto r = file->append(piece, declared > 0 ? static_cast<std::uint64_t>(declared) : 0); !r)
      return r;
    if (digest) digest->grown(file->size());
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
  if (digest) {
    if (auto r = digest->finish(); !r) return r.error();
  }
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
