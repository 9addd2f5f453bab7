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

// Who a request of the engine's stands on, as far as the window's last input
// tells: the engine does not say which document made it.
struct Attribution {
  enum class Who { WebApp, Stranger, Nobody } who = Who::Nobody;
  // Stranger: the input event and its document's origin.
  std::uint64_t serial = 0;
  std::string origin;
};

// The last input event, when it counted as input into its document no longer
// than kStrangerInputLimit before `at`, and no message that may carry its
// gesture reached a document of another origin since (nor one within the
// limit before `at`: a gesture handed on earlier may still be acted on): its
// document made the request, a document with grants (the web app) or one
// outside them. Otherwise nobody can tell, and nobody did.
Attribution attribute(const std::optional<fw::InputEvent>& in,
                      const std::optional<std::chrono::steady_clock::time_point>& last_lent,
                      std::chrono::steady_clock::time_point at) {
  Attribution out;
  if (!in || !in->counted || at - in->at > kStrangerInputLimit) return out;
  if (in->lent || (last_lent && at - *last_lent <= kStrangerInputLimit)) return out;
  if (in->granted) {
    out.who = Attribution::Who::WebApp;
    return out;
  }
  out.who = Attribution::Who::Stranger;
  out.serial = in->serial;
  out.origin = in->origin;
  return out;
}

// How records of documents outside the grants name what was refused.
std::string refused_what(const std::string& what) {
  if (what == "window") return "cửa sổ mới";
  if (what == "dialog") return "hộp thoại";
  if (what == "pointer") return "khoá con trỏ";
  if (what == "clipboard") return "bộ nhớ tạm";
  if (what == "capture") return "ghi màn hình, camera hoặc micro";
  if (what == "chooser") return "hộp chọn tệp";
  if (what == "navigation") return "chuyển trang chính";
  if (what == "credentials") return "hỏi mật khẩu";
  return what;
}

// A refusal's record: once per input event and kind, within the bound of
// records of documents outside the grants.
void record_refusal(NewWindowState& state, const std::string& what, std::uint64_t serial,
                    const std::string& origin, const std::string& url) {
  auto& told = state.logged_refusals[what];
  if (told == serial + 1) return;
  told = serial + 1;
  std::string text = "[Window] Bỏ qua " + refused_what(what);
  text += origin.empty() ? " của một trang không rõ" : " của " + short_address(origin);
  if (!url.empty()) text += ": " + short_address(url);
  state.records->record(log::Level::Info, text);
}

// Hands `url` to the desktop for a document outside the grants: one such
// launch waits at a time.
bool launch_for_stranger(NewWindowState& state, const std::string& url) {
  if (state.stranger_launch->exchange(true)) return false;
  std::weak_ptr<std::atomic<bool>> waiting = state.stranger_launch;
  StrangerRecords* records = state.records;
  state.launch(url, [url, waiting, records](Result<void> r) {
    if (auto w = waiting.lock()) w->store(false);
    if (!r) {
      records->record(log::Level::Warn, "[Window] Không mở được link ngoài " + short_address(url) +
                                            ": " + r.error_text());
    }
  });
  return true;
}

bool launchable_scheme(const std::string& url) {
  const std::string scheme = url_scheme(url);
  return scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::uint64_t input_serial(const std::optional<fw::InputEvent>& in) { return in ? in->serial : 0; }

}  // namespace

fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle&) {
  auto windows = std::make_shared<NewWindowState>();
  builder.on_new_window([windows](const fw::NewWindowRequest& request) {
    return handle_new_window(*windows, request);
  });
  builder.on_engine_request([windows](const fw::EngineRequest& request) {
    return handle_engine_request(*windows, request);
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
  const bool launchable = launchable_scheme(url);
  const bool granted = request.from_granted_page || (request.act && request.act->granted);
  if (granted) {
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
  // only when the user asked for it in the requesting document. The engine
  // counts a gesture for every request of a click handler, of its timers for
  // a while after, and of a document that a message with a gesture reached
  // (the web app's to a frame, a frame's to itself, for as long as it likes),
  // so the gesture decides nothing alone. A window.open of a document outside
  // the grants comes within its judged call (the web process let it through
  // on its own input: one per input event); any other request (a link, a
  // form) stands on the window's last input: input into the web app is the
  // web app's, input into a document outside the grants allows it one launch,
  // shortly after, and only when no earlier one still waits.
  std::uint64_t input = input_serial(request.last_input);
  bool allowed = false;
  if (request.act) {
    input = request.act->serial;
    allowed = request.act->kind == fw::DocumentAct::Kind::Window && !request.act->used;
    if (allowed && launchable) state.spent_input = std::max(state.spent_input, input);
  } else if (request.user_gesture) {
    const Attribution who = attribute(request.last_input, request.last_lent, request.at);
    if (who.who == Attribution::Who::WebApp) {
      if (launchable) {
        state.launch(url, [url](Result<void> r) {
          if (!r)
            log::warn(kTarget, "[Window] Không mở được link ngoài " + url + ": " + r.error_text());
        });
        return fw::NewWindowAnswer::Deny;
      }
    } else if (who.who == Attribution::Who::Stranger && who.serial > state.spent_input) {
      allowed = true;
      if (launchable) state.spent_input = who.serial;
    }
  }
  if (launchable && allowed && launch_for_stranger(state, url)) return fw::NewWindowAnswer::Deny;
  // Refused: logged once per input event, however many requests come.
  if (state.logged_input != input) {
    state.logged_input = input;
    state.records->record(log::Level::Info, "[Window] Bỏ qua cửa sổ mới: " + short_address(url));
  }
  return fw::NewWindowAnswer::Deny;
}

fw::EngineDecision handle_engine_request(NewWindowState& state, const fw::EngineRequest& request) {
  using Kind = fw::EngineRequest::Kind;
  const std::uint64_t input = input_serial(request.last_input);
  fw::EngineDecision out;
  switch (request.kind) {
    case Kind::Refused:
      // The web process told it once per input event and kind already; the
      // records' own bound holds whatever it sends. A window is named by its
      // address, as the new-window rule's refusals are.
      if (request.what == "window") {
        state.records->record(log::Level::Info,
                              "[Window] Bỏ qua cửa sổ mới: " + short_address(request.url));
      } else {
        state.records->record(log::Level::Info, "[Window] Bỏ qua " + refused_what(request.what) +
                                                    " của " + short_address(request.origin));
      }
      return out;
    case Kind::Credentials:
      if (request.granted) {
        out.allow = true;
      } else {
        record_refusal(state, "credentials", input, request.origin, request.url);
      }
      return out;
    case Kind::Dialog:
    case Kind::Print:
    case Kind::PointerLock: {
      // Only within a judged call of the document that asked: the web
      // process let it through (a document with grants, or one on its own
      // input), and a document outside the grants gets one request of it.
      const auto want = request.kind == Kind::PointerLock ? fw::DocumentAct::Kind::Pointer
                                                          : fw::DocumentAct::Kind::Dialog;
      const std::string what = request.kind == Kind::PointerLock ? "pointer" : "dialog";
      if (request.act && request.act->kind == want) {
        out.allow = request.act->granted || !request.act->used;
        if (!out.allow) record_refusal(state, what, request.act->serial, request.act->origin, "");
        return out;
      }
      // A print the engine put off until its document had loaded comes
      // outside its call: one owed lets one through.
      if (request.kind == Kind::Print && !request.act && request.print_owed) {
        out.allow = true;
        return out;
      }
      record_refusal(state, what, input, request.act ? request.act->origin : "", "");
      return out;
    }
    case Kind::Chooser: {
      const Attribution who = attribute(request.last_input, request.last_lent, request.at);
      if (request.act && (request.act->granted || !request.act->used)) {
        out.allow = true;
      } else if (!request.act && who.who == Attribution::Who::WebApp) {
        out.allow = true;
      } else if (!request.act && who.who == Attribution::Who::Stranger &&
                 who.serial > state.spent_chooser) {
        state.spent_chooser = who.serial;
        out.allow = true;
      }
      if (!out.allow) record_refusal(state, "chooser", input, who.origin, "");
      return out;
    }
    case Kind::TopNavigation: {
      // The main frame shows only what the web app chose: a navigation of it
      // started by a document outside the grants is refused, and its address
      // may go to the desktop under the launch rule. Who started it: the
      // judged call it came within, if any; an origin its Referer or Origin
      // header names (a page can drop those, never name another); else the
      // window's last input.
      std::optional<Attribution> who;
      if (request.act) {
        who = Attribution{};
        if (request.act->granted) {
          who->who = Attribution::Who::WebApp;
        } else if (!request.act->used) {
          who->who = Attribution::Who::Stranger;
          who->serial = request.act->serial;
          who->origin = request.act->origin;
        }
      } else {
        who = attribute(request.last_input, request.last_lent, request.at);
        if (!request.origin.empty() && !request.granted) {
          // Named as a document outside the grants: it may launch only on
          // input into a document of that origin.
          if (who->who != Attribution::Who::Stranger || who->origin != request.origin) {
            who = Attribution{};
          }
        }
      }
      if (who->who == Attribution::Who::WebApp) {
        out.allow = true;
        return out;
      }
      if (who->who == Attribution::Who::Stranger && who->serial > state.spent_input &&
          launchable_scheme(request.url)) {
        state.spent_input = who->serial;
        out.launched = launch_for_stranger(state, request.url);
      }
      if (!out.launched) {
        record_refusal(state, "navigation", input,
                       who->origin.empty() ? request.origin : who->origin, request.url);
      }
      return out;
    }
  }
  return out;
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
