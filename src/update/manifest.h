// The release feed: the request URL made from the endpoint template, the
// release manifest the feed answers, and which entry of it applies here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::update {

// What this build is, as the feed names it.
struct Platform {
  std::string target;       // "linux" unless configured otherwise
  std::string arch;         // the compiler's target architecture, e.g. "x86_64"
  std::string bundle_type;  // "tar"
};

// The platform of this build (target from the build configuration).
Platform this_platform();

// Replaces the placeholders of `url_template`, the URL-encoded forms first,
// then the plain ones: current_version, target, arch, bundle_type.
std::string feed_url(std::string_view url_template, std::string_view current_version,
                     const Platform& platform);

// "<target>-<arch>-<bundle_type>", then "<target>-<arch>".
std::vector<std::string> platform_keys(const Platform& platform);

// The release that the manifest describes for this platform.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// Reads a manifest body: a JSON object with a semantic `version` and either
// `platforms` (the first of `keys` present wins) or top-level `url` and
// `signature`. Failure texts: the JSON reader's text, or the manifest's fault.
Result<Release> read_manifest(std::string_view body, const std::vector<std::string>& keys);

}  // namespace zelvik::update
