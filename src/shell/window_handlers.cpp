#include "shell/window_handlers.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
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

fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle&) {
  auto windows = std::make_shared<NewWindowState>();
  builder.on_new_window([windows](const fw::NewWindowRequest& request) {
    return handle_new_window(*windows, request);
  });
  auto pending = std::make_shared<PendingDownloads>();
  pending->stranger_reveals = std::make_shared<StrangerReveals>(reveal);
  builder.on_download(
      [pending](fw::Window& w, fw::DownloadEvent& ev) { return handle_download(*pending, w, ev); });
  return builder;
}

fw::NewWindowAnswer handle_new_window(NewWindowState& state, const fw::NewWindowRequest& request) {
  const std::string& url = request.url;
  const std::string scheme = url_scheme(url);
  const bool launchable =
      scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto";
  if (request.from_granted_page) {
    if (launchable) {
      state.launch(url, [url](Result<void> r) {
        if (!r)
          log::warn(kTarget, "[Window] Không mở được link ngoài " + url + ": " + r.error_text());
      });
    } else {
      log::info(kTarget, "[Window] Bỏ qua cửa sổ mới: " + url);
    }
    return fw::NewWindowAnswer::Deny;
  }
  // A page outside the grant table hands an address to the desktop only when
  // the user asked for it: the engine counts a gesture for every request of a
  // click handler and of its timers for a while after, so each input event
  // the view got allows one launch, and only when no earlier one still waits.
  const bool fresh_input = request.input_event > state.spent_input;
  if (launchable && request.user_gesture && fresh_input) {
    state.spent_input = request.input_event;
    if (!state.stranger_launch->exchange(true)) {
      std::weak_ptr<std::atomic<bool>> waiting = state.stranger_launch;
      state.launch(url, [url, waiting](Result<void> r) {
        if (auto w = waiting.lock()) w->store(false);
        if (!r)
          log::warn(kTarget, "[Window] Không mở được link ngoài " + url + ": " + r.error_text());
      });
      return fw::NewWindowAnswer::Deny;
    }
  }
  // Refused: logged once per input event, however many requests come.
  if (state.logged_input != request.input_event) {
    state.logged_input = request.input_event;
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

std::uint64_t DownloadNames::last(const fs::path& folder, const std::string& name) const {
  auto it = last_.find({folder, name});
  return it == last_.end() ? 0 : it->second;
}

void DownloadNames::given(const fs::path& folder, const std::string& name, std::uint64_t n) {
  auto key = std::make_pair(folder, name);
  if (last_.size() >= kMaxNames && !last_.contains(key)) last_.clear();
  last_[std::move(key)] = n;
}

fs::path free_download_path(const fs::path& folder, const std::string& name, DownloadNames* names) {
  fs::path candidate = folder / name;
  if (is_free(candidate)) return candidate;
  std::string stem = name;
  std::optional<std::string> ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  auto numbered = [&](std::uint64_t n) {
    std::string text = stem + " (" + std::to_string(n) + ")";
    if (ext) text += "." + *ext;
    return folder / text;
  };
  auto give = [&](std::uint64_t n) {
    if (names) names->given(folder, name, n);
    return numbered(n);
  };
  // `taken` is a number known to be taken (1 stands for the name itself):
  // the one after the number last given is looked at first, which is free
  // unless files came meanwhile.
  std::uint64_t taken = std::max<std::uint64_t>(1, names ? names->last(folder, name) : 0);
  if (is_free(numbered(taken + 1))) return give(taken + 1);
  ++taken;
  // Strides that double until one lands on a free number, then halving
  // between the last taken and that free one: the free number right after
  // the run of taken ones, in a logarithmic number of looks.
  std::uint64_t free = 0;
  for (std::uint64_t stride = 1;; stride *= 2) {
    // (No folder holds names past 2^62; the bound keeps the sum in range.)
    if (stride > (std::uint64_t{1} << 62)) return give(taken + 1);
    if (is_free(numbered(taken + stride))) {
      free = taken + stride;
      break;
    }
    taken += stride;
  }
  while (free - taken > 1) {
    const std::uint64_t mid = taken + (free - taken) / 2;
    if (is_free(numbered(mid))) {
      free = mid;
    } else {
      taken = mid;
    }
  }
  return give(free);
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
    fs::path chosen =
        free_download_path(folder, download_file_name(proposed, event.url), &pending.names);
    log::info(kTarget, "[Download] " + event.url + " -> " + chosen.string());
    {
      std::lock_guard lock(pending.mu);
      pending.paths[event.url] = chosen;
    }
    event.path = chosen;
    return true;
  }

  // The download is over, whatever became of it: its entry goes, so the map
  // holds only downloads in flight.
  std::optional<fs::path> path = event.path;
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.paths.find(event.url);
    if (it != pending.paths.end()) {
      if (!path) path = std::move(it->second);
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
