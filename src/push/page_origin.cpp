#include "push/page_origin.h"

#include <boost/url/parse.hpp>
#include <string>

#include "push/push_config.h"

namespace zelvik::push {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_push_origin(std::string_view page_url, std::string_view webapp_host,
                    std::string_view local_scheme) {
  auto u = boost::urls::parse_uri(page_url);
  if (!u) return false;
  const std::string scheme = lower(u->scheme());
  // The local origin is exactly <scheme>://localhost.
  if (scheme == lower(local_scheme)) {
    return u->has_authority() && !u->has_userinfo() && !u->has_port() &&
           lower(u->host()) == "localhost";
  }
  if (scheme != "https" || !u->has_authority() || u->has_userinfo()) return false;
  auto want = split_host_port(std::string(webapp_host), 443);
  if (!want) return false;
  std::uint16_t port = 443;
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return false;
    port = u->port_number();
  }
  return lower(u->host()) == lower(want->first) && port == want->second;
}

}  // namespace zelvik::push
