// Notification decisions of this profile: the origins whose pages may show
// notifications, kept in the profile's web data so that a decision holds in
// later sessions, and granted on the web context at start.
#include <fstream>

#include "framework/native.h"

namespace fw {

namespace {

void grant_origins(WebKitWebContext* context, const std::set<std::string>& origins) {
  GList* allowed = nullptr;
  for (const auto& o : origins) {
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(o.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

void load_notification_origins(WebKitWebContext* context, const std::filesystem::path& file,
                               std::set<std::string>& origins) {
  std::ifstream in(file);
  if (in) {
    auto j = json::parse(in, nullptr, false);
    if (j.is_array()) {
      for (const auto& o : j) {
        if (o.is_string()) origins.insert(o.get<std::string>());
      }
    }
  }
  grant_origins(context, origins);
}

void App::remember_notification_origin(const std::string& page_url) {
  if (headless_ || page_url.empty()) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page_url.c_str());
  if (!origin) return;
  gchar* text = webkit_security_origin_to_string(origin);
  webkit_security_origin_unref(origin);
  if (!text) return;
  std::string o = text;
  g_free(text);
  auto* native = native_.get();
  if (!native->notification_origins.insert(o).second) return;
  json list = json::array();
  for (const auto& x : native->notification_origins) list.push_back(x);
  std::error_code ec;
  std::filesystem::create_directories(native->notification_file.parent_path(), ec);
  std::ofstream(native->notification_file) << list.dump();
  grant_origins(native->context, native->notification_origins);
}

}  // namespace fw
