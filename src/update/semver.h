// Semantic versions (SemVer 2.0.0) as the update feed and signed releases use
// them: MAJOR.MINOR.PATCH, an optional pre-release after "-", optional build
// metadata after "+".
//
// Precedence rule used for offers:
//   1. major, minor and patch compare numerically;
//   2. a version with a pre-release is lower than the same version without;
//   3. pre-release identifiers compare left to right: numeric ones as numbers,
//      others in ASCII order, a numeric identifier below an alphanumeric one,
//      and when all shared identifiers are equal the longer list is higher;
//   4. build metadata plays no part: 1.3.3+1 and 1.3.3 are the same version,
//      so a release that differs from the running one only in its build
//      metadata is never offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// Strict SemVer 2.0.0: no leading zeros in numeric parts, identifiers of
// [0-9A-Za-z-], none empty. No leading "v", no white space.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 by the precedence rule above (build metadata ignored).
int compare_versions(const Version& a, const Version& b);

// Equal by precedence: compare_versions(a, b) == 0.
bool same_version(const Version& a, const Version& b);

// True when `offered` is a newer version than `running`; false when either
// does not parse.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace zelvik::update
