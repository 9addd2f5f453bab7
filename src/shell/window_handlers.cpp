#include "shell/window_handlers.h"

#include <glib.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "platform/opener.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace zelvik::window_handlers {

namespace fs = std::filesystem;

namespace {

std::string url_scheme(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string s(u->scheme());
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Writes a record of the download rule: at once for a download that a
// document with grants started, within the bound of records of documents
// outside the grants otherwise (with the address cut short).
void download_record(bool stranger, log::Level level, const std::string& text) {
  if (stranger) {
    stranger_records().record(level, text);
  } else {
    log::record(level, kTarget, text);
  }
}

// Logs a download that was saved but could not be opened or shown.
platform::OpenDone opened(const fs::path& path, bool stranger) {
  return [path, stranger](Result<void> r) {
    if (!r) {
      download_record(
          stranger, log::Level::Warn,
          "[Download] Đã lưu " + path.string() + " nhưng không mở được: " + r.error_text());
    }
  };
}

void reveal(const fs::path& path, bool stranger) {
  platform::reveal_in_folder(path, opened(path, stranger));
}

// The origins differ, both being known tuple origins ("null" and unknown
// ones differ from nothing).
bool origins_differ(const std::string& a, const std::string& b) {
  auto pa = fw::parse_origin(a);
  auto pb = fw::parse_origin(b);
  return pa && pb && !(*pa == *pb);
}

// The last input event went into the document that makes `request`, no
// longer than kStrangerInputLimit before: a document outside the grants of
// the requester's origin (or of an origin nobody can tell), or the granted
// document whose origin the request names.
bool stands_on_own_input(const fw::NewWindowRequest& request) {
  const auto& in = request.last_input;
  if (!in || request.at - in->at > kStrangerInputLimit) return false;
  if (in->granted)
    return !request.requester_origin.empty() && request.requester_origin == in->origin;
  return !origins_differ(request.requester_origin, in->origin);
}

}  // namespace

fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle&) {
  auto windows = std::make_shared<NewWindowState>();
  builder.on_new_window([windows](const fw::NewWindowRequest& request) {
    return handle_new_window(*windows, request);
  });
  auto pending = std::make_shared<PendingDownloads>(window_downloads());
  builder.on_download(
      [pending](fw::Window& w, fw::DownloadEvent& ev) { return handle_download(*pending, w, ev); });
  return builder;
}

PendingDownloads window_downloads() {
  // One for the process: every window downloads into the same folder.
  static const auto claims = std::make_shared<DownloadClaims>();
  return PendingDownloads{
      claims, std::make_shared<StrangerReveals>([](const fs::path& p) { reveal(p, true); })};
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
  // A request through the engine's own path hands an address to the desktop
  // only when the user asked for it in the requesting document: the engine
  // counts a gesture for every request of a click handler, of its timers for
  // a while after, and of a document that a message with a gesture reached
  // (the web app's to a frame, a frame's to itself, for as long as it likes),
  // so each input event that went into the requester's own document allows
  // one launch, shortly after it, and only when no earlier one still waits.
  const std::uint64_t input = request.last_input ? request.last_input->serial : 0;
  if (launchable && request.user_gesture && input > state.spent_input &&
      stands_on_own_input(request)) {
    state.spent_input = input;
    if (!state.stranger_launch->exchange(true)) {
      std::weak_ptr<std::atomic<bool>> waiting = state.stranger_launch;
      StrangerRecords* records = state.records;
      state.launch(url, [url, waiting, records](Result<void> r) {
        if (auto w = waiting.lock()) w->store(false);
        if (!r) {
          records->record(log::Level::Warn, "[Window] Không mở được link ngoài " +
                                                short_address(url) + ": " + r.error_text());
        }
      });
      return fw::NewWindowAnswer::Deny;
    }
  }
  // Refused: logged once per input event, however many requests come.
  if (state.logged_input != input) {
    state.logged_input = input;
    state.records->record(log::Level::Info, "[Window] Bỏ qua cửa sổ mới: " + short_address(url));
  }
  return fw::NewWindowAnswer::Deny;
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
  const bool stranger = !event.from_granted_origin;
  const std::string address = stranger ? short_address(event.url) : event.url;
  if (event.kind == fw::DownloadEvent::Kind::Requested) {
    fs::path folder = platform::downloads_dir();
    if (folder.empty()) {
      download_record(stranger, log::Level::Warn,
                      "[Download] Không xác định được thư mục Downloads");
      return false;
    }
    std::optional<std::string> proposed;
    if (event.path) proposed = event.path->filename().string();
    auto chosen = pending.claims->claim(event.id, folder, download_file_name(proposed, event.url),
                                        stranger ? Claimant::Stranger : Claimant::Granted);
    if (!chosen) {
      download_record(stranger, log::Level::Warn,
                      "[Download] Thất bại: " + address + ": " + chosen.error_text());
      return false;
    }
    download_record(stranger, log::Level::Info,
                    "[Download] " + address + " -> " + chosen->string());
    event.path = *chosen;
    return true;
  }

  // The download is over, whatever became of it: its names are given up
  // (and its file removed, when it failed and the engine never wrote it).
  std::optional<fs::path> path = pending.claims->release(event.id, !event.success);
  if (event.path) path = event.path;
  if (!path || !event.success) {
    download_record(
        stranger, log::Level::Warn,
        "[Download] Thất bại: " + address + (event.error.empty() ? "" : ": " + event.error));
    return true;
  }
  const std::string webapp_origin = std::string("https://") + ZELVIK_WEBAPP_HOST;
  if (opens_with_default_app(path->filename().string(), event, webapp_origin)) {
    platform::open_path(*path, opened(*path, false));
  } else if (!stranger || !pending.stranger_reveals) {
    reveal(*path, stranger);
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
