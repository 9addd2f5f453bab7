#include "platform/opener.h"

#include <gio/gio.h>

namespace zelvik::platform {

namespace {

Result<void> launch(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no default handler";
    g_clear_error(&err);
    return Error{text};
  }
  return {};
}

std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

Result<void> open_url(const std::string& url) { return launch(url); }

Result<void> open_path(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  if (uri.empty()) return Error{"invalid path: " + path.string()};
  return launch(uri);
}

Result<void> reveal_in_folder(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  if (uri.empty()) return Error{"invalid path: " + path.string()};
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_object_unref(bus);
    if (r) {
      g_variant_unref(r);
      return {};
    }
  }
  g_clear_error(&err);
  // No file manager service: open the folder itself.
  return open_path(path.parent_path());
}

std::filesystem::path downloads_dir() {
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

std::filesystem::path desktop_dir() {
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

}  // namespace zelvik::platform
