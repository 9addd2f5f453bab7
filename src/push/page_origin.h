// Which pages of the main web view may receive the push token and events:
// the web app's origin (https and its host[:port] exactly) and the local
// origin of the embedded pages (exactly <local_scheme>://localhost).
#pragma once

#include <string_view>

namespace zelvik::push {

// `webapp_host` is "host" or "host:port" (port 443 when absent); `local_scheme`
// the scheme of the embedded pages.
bool is_push_origin(std::string_view page_url, std::string_view webapp_host,
                    std::string_view local_scheme);

}  // namespace zelvik::push
