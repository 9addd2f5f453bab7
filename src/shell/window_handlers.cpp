#include "shell/window_handlers.h"

#include <glib.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include "build_config.h"
#include "platform/opener.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace zelvik::window_handlers {

namespace fs = std::filesystem;

namespace {

bool is_free(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0;
}

std::string url_scheme(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string s(u->scheme());
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

}  // namespace

fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle& app) {
  std::weak_ptr<fw::App> weak = app;
  builder.on_new_window([weak](const fw::NewWindowRequest& request) {
    auto a = weak.lock();
    return handle_new_window(a, request);
  });
  auto pending = std::make_shared<PendingDownloads>();
  builder.on_download(
      [pending](fw::Window& w, fw::DownloadEvent& ev) { return handle_download(*pending, w, ev); });
  return builder;
}

fw::NewWindowAnswer handle_new_window(const fw::AppHandle&, const fw::NewWindowRequest& request) {
  const std::string& url = request.url;
  const std::string scheme = url_scheme(url);
  // A page outside the grant table hands an address to the desktop only when
  // the user asked for it (a click or a key press).
  const bool may_open = request.from_granted_page || request.user_gesture;
  if (may_open &&
      (scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto")) {
    if (auto r = platform::open_url(url); !r) {
      log::warn(kTarget, "[Window] Không mở được link ngoài " + url + ": " + r.error_text());
    }
  } else {
    log::info(kTarget, "[Window] Bỏ qua cửa sổ mới: " + url);
  }
  return fw::NewWindowAnswer::Deny;
}

std::string download_file_name(const std::optional<std::string>& proposed, const std::string& url) {
  std::string name;
  if (proposed && !proposed->empty() && is_valid_utf8(*proposed)) {
    name = fs::path(*proposed).filename().string();
  }
  if (name.empty()) {
    auto u = boost::urls::parse_uri_reference(url);
    if (u) {
      std::string path(u->encoded_path());
      if (!path.empty() && path[0] == '/') {
        std::string last = path.substr(path.rfind('/') + 1);
        if (!last.empty() && last.find('.') != std::string::npos) name = last;
      }
    }
  }
  if (name.empty()) name = "download";
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return name;
}

fs::path free_download_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  if (is_free(candidate)) return candidate;
  std::string stem = name;
  std::optional<std::string> ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  for (unsigned long n = 2;; ++n) {
    std::string numbered = stem + " (" + std::to_string(n) + ")";
    if (ext) numbered += "." + *ext;
    candidate = folder / numbered;
    if (is_free(candidate)) return candidate;
  }
}

bool opens_with_default_app(const std::string& file_name, const fw::DownloadEvent& event,
                            std::string_view webapp_origin) {
  if (!is_valid_utf8(file_name) || file_name.rfind("zelvik-open-", 0) != 0) {
    return false;
  }
  // Opening runs the file's default application on content the page chose:
  // only for the web app's own documents. Its own script may start the
  // download after an await (a file it fetched, then a blob link it clicks),
  // when the engine no longer counts the user's gesture, so none is asked.
  auto by = fw::parse_origin(event.initiator_origin);
  auto app = fw::parse_origin(webapp_origin);
  return by && app && *by == *app;
}

bool handle_download(PendingDownloads& pending, fw::Window&, fw::DownloadEvent& event) {
  if (event.kind == fw::DownloadEvent::Kind::Requested) {
    fs::path folder = platform::downloads_dir();
    if (folder.empty()) {
      log::warn(kTarget, "[Download] Không xác định được thư mục Downloads");
      return false;
    }
    std::optional<std::string> proposed;
    if (event.path) proposed = event.path->filename().string();
    fs::path chosen = free_download_path(folder, download_file_name(proposed, event.url));
    log::info(kTarget, "[Download] " + event.url + " -> " + chosen.string());
    {
      std::lock_guard lock(pending.mu);
      pending.paths[event.url] = chosen;
    }
    event.path = chosen;
    return true;
  }

  std::optional<fs::path> path = event.path;
  if (!path) {
    std::lock_guard lock(pending.mu);
    auto it = pending.paths.find(event.url);
    if (it != pending.paths.end()) {
      path = it->second;
      pending.paths.erase(it);
    }
  }
  if (!path || !event.success) {
    log::warn(kTarget, "[Download] Thất bại: " + event.url);
    return true;
  }
  const std::string webapp_origin = std::string("https://") + ZELVIK_WEBAPP_HOST;
  bool open = opens_with_default_app(path->filename().string(), event, webapp_origin);
  auto r = open ? platform::open_path(*path) : platform::reveal_in_folder(*path);
  if (!r) {
    log::warn(kTarget,
              "[Download] Đã lưu " + path->string() + " nhưng không mở được: " + r.error_text());
  }
  return true;
}

}  // namespace zelvik::window_handlers
