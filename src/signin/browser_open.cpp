#include "signin/browser_open.h"

#include <gio/gio.h>

namespace zelvik::auth {

Result<void> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error && error->message ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    return Error{text};
  }
  return {};
}

}  // namespace zelvik::auth
