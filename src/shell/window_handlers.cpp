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

// Logs a download that was saved but could not be opened or shown.
platform::OpenDone opened(const fs::path& path) {
  return [path](Result<void> r) {
    if (!r) {
      log::warn(kTarget,
                "[Download] Đã lưu " + path.string() + " nhưng không mở được: " + r.error_text());
    }
  };
}

void reveal(const fs::path& path) { platform::reveal_in_folder(path, opened(path)); }

}  // namespace

fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle& app) {
  std::weak_ptr<fw::App> weak = app;
  builder.on_new_window([weak](const fw::NewWindowRequest& request) {
    auto a = weak.lock();
    return handle_new_window(a, request);
  });
  auto pending = std::make_shared<PendingDownloads>();
  pending->stranger_reveals = std::make_shared<StrangerReveals>(reveal);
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
    platform::open_url(url, [url](Result<void> r) {
      if (!r)
        log::warn(kTarget, "[Window] Không mở được link ngoài " + url + ": " + r.error_text());
    });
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
  if (opens_with_default_app(path->filename().string(), event, webapp_origin)) {
    platform::open_path(*path, opened(*path));
  } else if (event.from_granted_origin || !pending.stranger_reveals) {
    reveal(*path);
  } else {
    pending.stranger_reveals->add(*path);
  }
  return true;
}

StrangerReveals::~StrangerReveals() {
  if (timer_) g_source_remove(timer_);
}

void StrangerReveals::add(fs::path path) {
  const auto now = Clock::now();
  if (!timer_ && (!last_ || now - *last_ >= kStrangerRevealInterval)) {
    last_ = now;
    reveal_(path);
    return;
  }
  waiting_ = std::move(path);
  if (timer_) return;
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*last_ + kStrangerRevealInterval - now);
  auto* self = new std::weak_ptr<StrangerReveals>(weak_from_this());
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
      +[](gpointer data) -> gboolean {
        if (auto reveals = static_cast<std::weak_ptr<StrangerReveals>*>(data)->lock()) {
          reveals->due();
        }
        return G_SOURCE_REMOVE;
      },
      self, +[](gpointer data) { delete static_cast<std::weak_ptr<StrangerReveals>*>(data); });
}

void StrangerReveals::due() {
  timer_ = 0;
  last_ = Clock::now();
  if (auto path = std::exchange(waiting_, std::nullopt)) reveal_(*path);
}

}  // namespace zelvik::window_handlers
