// The updater component: asks the feed for the newest release, downloads its
// archive and verifies it before anyone may use the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "build_config.h"
#include "runtime/result.h"
#include "update/manifest.h"
#include "update/release_file.h"

namespace zelvik::update {

struct UpdaterConfig {
  std::string endpoint;  // feed URL template
  std::string pubkey;    // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string current_version;
  Platform platform;
  std::string extra_ca_pem;  // test builds: the loopback feed's CA
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(900)};
  // A download slower than this over a stretch of slow_window ends.
  std::uint64_t min_download_speed = 1024;
  std::chrono::seconds slow_window{60};
  std::uint64_t max_download = 512ull << 20;
};

// The configuration of this build: compiled-in feed, key, limits, CA.
UpdaterConfig build_updater_config(const std::string& endpoint, const std::string& pubkey,
                                   bool require_signed_version, const std::string& current_version);

// "zelvik-updater/<version>".
std::string user_agent(const UpdaterConfig& config);

inline constexpr std::string_view kFeedStatusError =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kHttpsOnly = "Bản cập nhật phải được tải qua HTTPS.";

// True when the address parses and its scheme is https, in any letter case.
bool is_https_url(std::string_view url);

// Blocking. None when the feed answers 204 or offers no newer version.
Result<std::optional<Release>> check_feed(const UpdaterConfig& config);

// Blocking. The archive, streamed into a sealed memory file as it arrives
// and verified against the release's signature and signed version; nothing
// is requested unless the URL's scheme is "https". A download slower than
// the configured minimum ends with its own text.
Result<std::shared_ptr<const ReleaseFile>> download_release(const UpdaterConfig& config,
                                                            const Release& release);

// A prehashed signature's digest runs beside the download on a thread of its
// own, fed through a queue of buffers of kDigestSlotBytes that holds at most
// kDigestQueueBytes of the release.
inline constexpr std::size_t kDigestSlotBytes = 256u << 10;
inline constexpr std::size_t kDigestQueueBytes = 1u << 20;

// The size-cap failure text.
std::string too_large_text(std::uint64_t cap);

#if ZELVIK_TEST_HOOKS
// Test builds: the digest that follows a download waits this long after each
// buffer it hashes, as on a machine where it falls behind the transfer.
void set_digest_pause_for_tests(std::chrono::microseconds per_piece);
// Test builds: called with the memory file after each piece of a download is
// written (empty: none).
void set_download_piece_hook_for_tests(std::function<void(const ReleaseFile&)> hook);
// Test builds: how many bytes of the download in progress (or the last one)
// the digest has taken.
std::uint64_t digested_bytes_for_tests();
// Test builds: the digest's thread cannot be made (as when the process is
// out of threads).
void set_digest_thread_fails_for_tests(bool fails);
#endif

}  // namespace zelvik::update
