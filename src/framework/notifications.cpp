// Notification decisions of this profile: the origins whose pages may show
// notifications, kept in the profile's web data so that a decision holds in
// later sessions, and granted on the web context at start.
#include "framework/native.h"
#include "framework/notification_origins.h"
#include "runtime/atomic_file.h"
#include "runtime/json_limited.h"
#include "runtime/log.h"
#include "runtime/private_files.h"
#include "runtime/regular_file.h"

namespace fw {

namespace {

constexpr const char* kLogTarget = "zelvik_native_shell_lib::framework::notifications";
// Reading asks for one byte more than this, so a file of exactly 1 MiB passes while one of
// 1,048,577 bytes reads that full size and is refused.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Every origin is passed as allowed and none as disallowed. The list order from prepending does
// not matter, and the list and its origins are freed once the context has them.
void grant_origins(WebKitWebContext* context, const std::set<std::string>& origins) {
  GList* allowed = nullptr;
  for (const auto& o : origins) {
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(o.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

zelvik::Result<std::set<std::string>> read_notification_origins(const std::filesystem::path& file) {
  std::set<std::string> origins;
  zelvik::FileProblem problem{};
  auto text = zelvik::read_regular_file(file, kMaxFileBytes + 1, &problem);
  // A missing file is an empty set, not an error; any other read problem is returned.
  if (!text && problem == zelvik::FileProblem::kMissing) return origins;  // nothing granted yet
  if (!text) return text.error();
  if (text->size() > kMaxFileBytes) return Error{"longer than 1 MiB"};
  auto list = zelvik::parse_json_bounded(*text);
  if (!list) return list.error();
  if (!list->is_array()) return Error{"not a JSON array"};
  // Entries that are not strings are skipped, and duplicates collapse in the set.
  for (const auto& o : *list) {
    if (o.is_string()) origins.insert(o.get<std::string>());
  }
  return origins;
}

zelvik::Result<void> write_notification_origins(const std::filesystem::path& file,
                                                const std::set<std::string>& origins) {
  if (auto made = zelvik::make_private_dirs(file.parent_path()); !made) return made;
  json list = json::array();
  for (const auto& o : origins) list.push_back(o);
  // The set serializes as a sorted JSON array followed by a newline.
  return zelvik::atomic_replace_file(file, list.dump() + "\n");
}

void load_notification_origins(WebKitWebContext* context, const std::filesystem::path& file,
                               std::set<std::string>& origins) {
  // On a read failure `origins` is left as it came, and whatever it holds is still granted below.
  auto read = read_notification_origins(file);
  if (read) {
    origins = std::move(*read);
  } else {
    // Not the same as no grants: the decisions in the file are unreadable.
    zelvik::log::warn(kLogTarget, "[Notifications] Cannot read the remembered grants in " +
                                      file.string() + ": " + read.error_text());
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
  auto* native = this->native();
  if (!native->notification_origins.insert(o).second) return;
  if (auto w = write_notification_origins(native->notification_file, native->notification_origins);
      !w) {
    zelvik::log::error(kLogTarget, "[Notifications] Cannot store the grant for " + o + " in " +
                                       native->notification_file.string() + ": " + w.error_text());
  }
  // The whole set is granted again each time, not just the new origin.
  grant_origins(native->context, native->notification_origins);
}

}  // namespace fw
