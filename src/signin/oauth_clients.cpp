// The OAuth clients built into this program. The pairs come from the file
// named by the ZELVIK_OAUTH_CLIENTS_FILE build setting, which is kept out of
// the source tree; a build without it knows no client.
#include <iterator>

#include "signin/token.h"

namespace zelvik::auth {

namespace {

constexpr OAuthClient kClients[] = {
#include "oauth_clients.inc"
    {"", ""},  // end marker; an empty identifier never matches
};

}  // namespace

std::span<const OAuthClient> builtin_clients() {
  return std::span<const OAuthClient>(kClients, std::size(kClients) - 1);
}

}  // namespace zelvik::auth
