// Rules given to every window the shell creates: requests for a new window go
// to the desktop's default handler (or nowhere) and never open a second web
// view, a document outside the grants getting at most one launch per input
// event that went into it, shortly before; downloads land in the Downloads
// folder, each in a file of its own made when its name is chosen
// (download_names.h), and are then opened (the web app's own) or shown in
// their folder (those that no document with grants started, at most once per
// kStrangerRevealInterval). Opening and showing never wait on the desktop
// (platform/opener.h). Records that documents outside the grants cause are
// bounded (stranger_records.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"
#include "platform/opener.h"
#include "shell/download_names.h"
#include "shell/stranger_records.h"

namespace zelvik::window_handlers {

inline constexpr const char* kTarget = "zelvik_native_shell_lib::window_handlers";

// How often at most the Downloads folder is shown for downloads that no
// document with grants started: a page can start downloads without end, and
// each reveal may open a file manager window.
inline constexpr std::chrono::milliseconds kStrangerRevealInterval{2000};

// Reveals of downloads that no granted document started, one at most per
// kStrangerRevealInterval: the first at once, then the newest file that came
// meanwhile at the interval's end. UI thread only.
class StrangerReveals : public std::enable_shared_from_this<StrangerReveals> {
 public:
  using Clock = std::chrono::steady_clock;
  using Reveal = std::function<void(const std::filesystem::path&)>;
  explicit StrangerReveals(Reveal reveal) : reveal_(std::move(reveal)) {}
  ~StrangerReveals();
  // A finished download to show; it costs a comparison and at most one timer,
  // however many come.
  void add(std::filesystem::path path);

 private:
  void due();
  Reveal reveal_;
  std::optional<Clock::time_point> last_;
  std::optional<std::filesystem::path> waiting_;
  unsigned timer_ = 0;
};

// What the download rule of one window keeps: the downloads in flight are
// held in `claims` (one for the whole process: every window downloads into
// the same folder), from their choice to their end.
struct PendingDownloads {
  std::shared_ptr<DownloadClaims> claims;
  std::shared_ptr<StrangerReveals> stranger_reveals;
};

// The download rule's state for a new window: the process's claims, and
// reveals of its own.
PendingDownloads window_downloads();

// How long after the input that went into its document a request of a
// document outside the grants may still hand an address to the desktop: the
// engine counts a gesture for the timers of a click handler for about as long,
// and for as long as a page likes through messages it posts to itself.
inline constexpr std::chrono::milliseconds kStrangerInputLimit{1000};

// What the new-window and engine rules of one window keep. UI thread only,
// but for `stranger_launch`, which the desktop thread clears.
struct NewWindowState {
  // The input event that last let a document hand an address to the desktop
  // through the engine's own path: each input event allows one such launch.
  std::uint64_t spent_input = 0;
  // The input event that last let a document outside the grants open a file
  // or colour chooser: one per input event.
  std::uint64_t spent_chooser = 0;
  // Per kind of refusal, the input event (plus one) after which one was last
  // logged: logged once per input event and kind.
  std::map<std::string, std::uint64_t> logged_refusals;
  // The input event after which a refusal was logged: refusals are logged
  // once per input event, however many come.
  std::optional<std::uint64_t> logged_input;
  // A launch for a document outside the grants is waiting on the desktop
  // thread or running there; another one asked meanwhile is dropped, so the
  // desktop thread's queue cannot grow with a page's requests.
  std::shared_ptr<std::atomic<bool>> stranger_launch = std::make_shared<std::atomic<bool>>(false);
  // Hands an address to the desktop (platform::open_url; tests put a
  // recorder here).
  std::function<void(std::string, platform::OpenDone)> launch = platform::open_url;
  // Writes the records of documents outside the grants (tests put their own
  // here).
  StrangerRecords* records = &stranger_records();
};

// Installs both rules on the builder, replacing any handler already set.
fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle& app);

// The new-window rule: http, https, mailto and tel addresses go to the
// desktop's default handler when the request comes from a granted page
// through the bridge, or within a judged window.open of a granted document.
// A window.open of a document outside the grants launches within its judged
// call (the web process let it through on its own input), once. Any other
// request through the engine's path (a link, a form) needs a user gesture
// and stands on the window's last input event: counted as input into its
// document, no more than kStrangerInputLimit before, and no message that may
// carry its gesture reached another document since: input into a granted
// document launches, input into one outside the grants launches once per
// input event (and only when no such launch still waits). Nothing else
// opens. The answer is always deny.
fw::NewWindowAnswer handle_new_window(NewWindowState& state, const fw::NewWindowRequest& request);

// The engine rule, for what the engine hands the shell without saying which
// document asked, or would grant a document outside the grants by default:
//  - a dialog (alert, confirm, prompt, print) and pointer lock only within
//    the judged call that asked (fw::DocumentAct): always for a granted
//    document, once per call for another; a print the engine put off until
//    its document had loaded once per judged print owed;
//  - a file or colour chooser on the window's last input (as a link's new
//    window above): the web app's, or once per input event into a document
//    outside the grants;
//  - a navigation of the main frame with a user gesture: the web app's goes
//    on; one started by a document outside the grants (its judged call, the
//    origin its Referer or Origin names, else the last input) is refused,
//    its address launched under the launch rule;
//  - credentials asked by a server of an origin without grants are never
//    asked of the user (the load goes on without them);
//  - the web process's refusals are written to the records.
// Refusals are written once per input event and kind, within the bound of
// records of documents outside the grants.
fw::EngineDecision handle_engine_request(NewWindowState& state, const fw::EngineRequest& request);
bool handle_download(PendingDownloads& pending, fw::Window& window, fw::DownloadEvent& event);

// True when a finished download is opened with its default application
// rather than revealed in its folder: its file name is valid UTF-8 and begins
// with "zelvik-open-" (byte for byte), and a document of the web app's origin
// (`webapp_origin`, "https://host[:port]") started it. The framework names
// the starting document only where the engine tells it (a blob the document
// made, a file of the document's own origin), so a download nobody can
// attribute is revealed.
bool opens_with_default_app(const std::string& file_name, const fw::DownloadEvent& event,
                            std::string_view webapp_origin);

}  // namespace zelvik::window_handlers
