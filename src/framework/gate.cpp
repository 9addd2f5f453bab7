// The command gate: a page call is allowed when no deny entry and at least
// one grant entry of its command matches the calling window, web view and
// origin. The origin is the calling document's own security origin, never an
// address: the Local origin, or a remote origin that a grant's pattern
// "scheme://host[:port]/*" admits as a whole. Opaque origins match nothing.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>
#include <set>

#include "framework/context.h"
#include "runtime/utf8.h"

namespace fw {

// Matches the whole text: '?' takes exactly one character and '*' takes any run, the empty run
// included. On a mismatch, the last '*' is tried again one character further into the text (mark).
// Trace "main-*" against "main-2": "main-" matches char by char, '*' sets star=5 and mark=5, and
// the '2' is taken by the star, so the result is true. Trace "a?c" against "ab": the text runs out
// while 'c' is left, so the result is false.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {

// Lowercases ASCII letters only; every other byte is kept as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only http and https have a default port. Any other scheme gets "", which serialize_origin
// compares against.
std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// "scheme://host[:port]/*" as the origin it admits whole; none for any other
// pattern (a narrower path cannot be told from an origin alone).
std::optional<OriginParts> pattern_origin(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.substr(pattern.size() - 2) != "/*") return std::nullopt;
  return parse_origin(pattern.substr(0, pattern.size() - 2));
}

// pattern_origin() of the grant tables' patterns, kept per thread: the tables
// hold a handful of patterns, and every page call would parse them again.
// Bounded all the same: past the bound it starts over.
const std::optional<OriginParts>& known_pattern_origin(const std::string& pattern) {
  // The result is a reference into the thread's map. It stays valid across later inserts but not
  // across the clear() at 256 entries, so callers use it before the next lookup on the same
  // thread.
  constexpr std::size_t kMaxPatterns = 256;
  thread_local std::map<std::string, std::optional<OriginParts>, std::less<>> known;
  auto it = known.find(pattern);
  if (it != known.end()) return it->second;
  if (known.size() >= kMaxPatterns) known.clear();
  return known.emplace(pattern, pattern_origin(pattern)).first->second;
}

bool entry_matches(const CommandGrant& g, std::string_view window_label,
                   std::string_view webview_label, const ParsedCallOrigin& origin) {
  // The origin is checked before any label. A Local grant admits only the Local caller. A remote
  // grant admits only a non-local caller whose parsed origin equals the pattern's scheme, host and
  // port. A caller whose origin does not parse matches no remote grant.
  bool origin_ok = false;
  if (g.origin.kind == OriginContext::Kind::Local) {
    origin_ok = origin.call.local;
  } else if (!origin.call.local && origin.parts) {
    const auto& want = known_pattern_origin(g.origin.pattern);
    origin_ok = want && *want == *origin.parts;
  }
  if (!origin_ok) return false;
  // Either list is enough: a window glob or a web view glob. A grant with both lists empty matches
  // nothing.
  for (const auto& w : g.windows) {
    if (glob_match(w, window_label)) return true;
  }
  for (const auto& w : g.webviews) {
    if (glob_match(w, webview_label)) return true;
  }
  return false;
}

bool any_matches(const GrantTable& table, std::string_view key, std::string_view window_label,
                 std::string_view webview_label, const ParsedCallOrigin& origin) {
  // A command with no entry in the table matches nothing. An ungranted command is therefore
  // refused, and an undenied one is not blocked.
  auto it = table.find(key);
  if (it == table.end()) return false;
  for (const auto& g : it->second) {
    if (entry_matches(g, window_label, webview_label, origin)) return true;
  }
  return false;
}

ParsedCallOrigin parsed(const CallOrigin& origin) {
  return ParsedCallOrigin{origin, parse_origin(origin.origin)};
}

}  // namespace

std::optional<OriginParts> parse_origin(std::string_view serialized) {
  auto u = boost::urls::parse_absolute_uri(serialized);
  if (!u || !u->has_authority() || u->has_userinfo() || !u->encoded_path().empty() ||
      u->has_query() || u->encoded_host().empty() || (u->has_port() && u->port().empty())) {
    return std::nullopt;
  }
  OriginParts o;
  o.scheme = lower(u->scheme());
  o.host = lower(u->encoded_host());
  o.port = u->has_port() ? std::string(u->port()) : default_port(o.scheme);
  return o;
}

ParsedCallOrigin parse_call_origin(std::string_view serialized) {
  return ParsedCallOrigin{call_origin_of(serialized), parse_origin(serialized)};
}

CallOrigin call_origin_of(std::string_view serialized) {
  CallOrigin o;
  o.origin = std::string(serialized);
  // The engine writes the Local origin exactly so.
  o.local = serialized == std::string(kLocalScheme) + "://" + kLocalHost;
  return o;
}

bool origin_matches_pattern(std::string_view pattern, std::string_view origin) {
  auto want = pattern_origin(pattern);
  auto got = parse_origin(origin);
  return want && got && *want == *got;
}

bool main_frame_caller_matches(std::string_view committed_origin, bool is_main,
                               std::string_view caller_origin) {
  // Frames other than the main frame pass. For the main frame, both origins must parse and be
  // equal.
  if (!is_main) return true;
  return main_frame_caller_matches(parse_origin(committed_origin), is_main,
                                   parse_origin(caller_origin));
}

bool main_frame_caller_matches(const std::optional<OriginParts>& committed, bool is_main,
                               const std::optional<OriginParts>& caller) {
  if (!is_main) return true;
  return committed && caller && *committed == *caller;
}

bool is_local_origin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // Unlike call_origin_of, this parses a whole URL. The scheme is compared lowercased, and the
  // host must be a registered name equal to kLocalHost byte for byte. A port or userinfo is
  // refused; a path is allowed.
  if (!u) return false;
  return lower(u->scheme()) == kLocalScheme && u->has_authority() && !u->has_userinfo() &&
         !u->has_port() && u->host_type() == boost::urls::host_type::name &&
         u->encoded_host() == kLocalHost;
}

bool has_any_grant(const CommandAuthority& authority, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  return has_any_grant(authority, window_label, webview_label, parsed(origin));
}

bool has_any_grant(const CommandAuthority& authority, std::string_view window_label,
                   std::string_view webview_label, const ParsedCallOrigin& origin) {
  // The deny table is checked per command key. A deny for one command therefore does not cancel a
  // grant for another, and the result is true if any single command would be allowed.
  for (const auto& [key, entries] : authority.grants) {
    if (any_matches(authority.grants, key, window_label, webview_label, origin) &&
        !any_matches(authority.denies, key, window_label, webview_label, origin)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> granted_origins(const CommandAuthority& authority) {
  std::set<std::string> out;
  // The std::set keeps the result sorted and without duplicates. Grants whose pattern is not a
  // whole-origin pattern add nothing.
  for (const auto& [key, entries] : authority.grants) {
    for (const auto& g : entries) {
      if (g.origin.kind == OriginContext::Kind::Local) {
        out.insert(std::string(kLocalScheme) + "://" + kLocalHost);
        continue;
      }
      auto o = pattern_origin(g.origin.pattern);
      if (!o) continue;
      out.insert(serialize_origin(*o));
    }
  }
  return {out.begin(), out.end()};
}

bool is_call_allowed(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) {
  return is_call_allowed(authority, key, window_label, webview_label, parsed(origin));
}

bool is_call_allowed(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const ParsedCallOrigin& origin) {
  // A matching deny wins over any grant.
  if (any_matches(authority.denies, key, window_label, webview_label, origin)) return false;
  return any_matches(authority.grants, key, window_label, webview_label, origin);
}

std::string serialize_origin(const OriginParts& parts) {
  return parts.scheme + "://" + parts.host +
         (parts.port == default_port(parts.scheme) ? "" : ":" + parts.port);
}

bool is_command_name(std::string_view name) {
  // Allows at most kMaxCommandName bytes, no NUL, and valid UTF-8.
  return name.size() <= kMaxCommandName && name.find('\0') == std::string_view::npos &&
         zelvik::is_valid_utf8(name);
}

std::string not_allowed_text(std::string_view key) {
  if (is_command_name(key)) return "Command " + std::string(key) + " not allowed by ACL";
  // Only a bounded part of what the page sent is repaired and echoed.
  constexpr std::size_t kShown = 64;
  // 4 * 64 bytes are enough for 64 scalars of up to four bytes each. utf8_lossy repairs invalid
  // bytes before the characters are counted.
  std::string head = zelvik::utf8_lossy(key.substr(0, 4 * kShown));
  std::string shown;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < head.size() && chars < kShown; ++chars) {
    const std::size_t start = i;
    // A scalar read as 0 is shown as U+FFFD, so no NUL reaches the message.
    if (zelvik::next_scalar(head, i) == 0) {
      shown += "\uFFFD";
    } else {
      shown.append(head, start, i - start);
    }
  }
  // The ellipsis is added whether or not the name was cut.
  return "Command " + shown + "\u2026 not allowed by ACL";
}

}  // namespace fw
