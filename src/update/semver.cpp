/*
 * Parses strict SemVer text into a Version and orders two versions. parse_version splits off the
 * build metadata at the first '+', then the pre-release at the first '-' of what remains, and
 * reads exactly three dot-separated numbers from the rest. precedence compares major, minor and
 * patch, then whether a pre-release is present, then the pre-release lists; build metadata never
 * takes part. is_newer parses both strings and answers false when either fails.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace zelvik::update {

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused ("01"), and from_chars reports a value past the uint64 range as an
  // error, so an overflowing part does not parse.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An empty piece fails, so "1.2.3-", "1.2.3+" and "1.2.3-a..b" are refused; `pre` is false for
// build metadata, which may keep leading zeros.
std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    // Numeric pre-release identifiers must not have leading zeros.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

int compare_ident(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numeric identifiers without leading zeros: longer is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_ident(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // 1.0.0-rc.1 < 1.0.0 because only the first has a pre-release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_lists(a.pre, b.pre);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  auto plus = text.find('+');
  std::string_view head = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = parse_idents(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
  }
  auto dash = head.find('-');
  std::string_view core = head.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto pre = parse_idents(head.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) { return precedence(a, b); }

bool same_version(const Version& a, const Version& b) { return precedence(a, b) == 0; }

bool is_newer(std::string_view offered, std::string_view running) {
  auto o = parse_version(offered);
  auto r = parse_version(running);
  if (!o || !r) return false;
  return compare_versions(*o, *r) > 0;
}

}  // namespace zelvik::update
