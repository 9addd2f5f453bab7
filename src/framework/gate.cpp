// The command gate: a page call is allowed when no deny entry and at least
// one grant entry of its command matches the calling window, web view and
// origin (the Local origin, or a remote URL matched against the grant's pattern).
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "framework/context.h"

namespace fw {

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return std::string(u.port());
  if (u.scheme() == "https") return "443";
  if (u.scheme() == "http") return "80";
  return "";
}

}  // namespace

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
  // The pattern is itself a URL whose path may end in '*'; replace the star
  // so that it parses, and remember the path prefix.
  std::string pat(pattern);
  bool wildcard = !pat.empty() && pat.back() == '*';
  if (wildcard) pat.pop_back();
  auto p = boost::urls::parse_uri(pat);
  auto u = boost::urls::parse_uri(url);
  if (!p || !u) return false;
  if (p->scheme() != u->scheme()) return false;
  if (p->has_userinfo() || u->has_userinfo()) return false;
  if (lower(p->encoded_host()) != lower(u->encoded_host())) return false;
  if (effective_port(*p) != effective_port(*u)) return false;
  std::string_view ppath = p->encoded_path();
  std::string_view upath = u->encoded_path();
  if (upath.empty()) upath = "/";
  if (wildcard) return upath.substr(0, ppath.size()) == ppath;
  return upath == ppath && u->query().empty();
}

namespace {

bool entry_matches(const CommandGrant& g, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  bool origin_ok = g.origin.kind == OriginContext::Kind::Local
                       ? origin.local
                       : (!origin.local && url_matches_pattern(g.origin.pattern, origin.url));
  if (!origin_ok) return false;
  for (const auto& w : g.windows) {
    if (glob_match(w, window_label)) return true;
  }
  for (const auto& w : g.webviews) {
    if (glob_match(w, webview_label)) return true;
  }
  return false;
}

bool any_matches(const GrantTable& table, std::string_view key, std::string_view window_label,
                 std::string_view webview_label, const CallOrigin& origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const auto& g : it->second) {
    if (entry_matches(g, window_label, webview_label, origin)) return true;
  }
  return false;
}

}  // namespace

bool is_local_origin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  return lower(u->scheme()) == kLocalScheme && u->has_authority() && !u->has_userinfo() &&
         !u->has_port() && u->host_type() == boost::urls::host_type::name &&
         u->encoded_host() == kLocalHost;
}

bool has_any_grant(const CommandAuthority& authority, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  for (const auto& [key, entries] : authority.grants) {
    if (any_matches(authority.grants, key, window_label, webview_label, origin) &&
        !any_matches(authority.denies, key, window_label, webview_label, origin)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> granted_address_prefixes(const CommandAuthority& authority) {
  std::set<std::string> out;
  for (const auto& [key, entries] : authority.grants) {
    for (const auto& g : entries) {
      if (g.origin.kind == OriginContext::Kind::Local) {
        out.insert(std::string(kLocalScheme) + "://" + kLocalHost + "/");
        continue;
      }
      std::string p = g.origin.pattern;
      if (!p.empty() && p.back() == '*') p.pop_back();
      if (!p.empty()) out.insert(p);
    }
  }
  return {out.begin(), out.end()};
}

bool is_call_allowed(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) {
  if (any_matches(authority.denies, key, window_label, webview_label, origin)) return false;
  return any_matches(authority.grants, key, window_label, webview_label, origin);
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace fw
