// Rules given to every window the shell creates: requests for a new window go
// to the desktop's default handler (or nowhere) and never open a second web
// view, a document outside the grants getting at most one launch per input
// event; downloads land in the Downloads folder under a free name and are then
// opened (the web app's own) or shown in their folder (those that no document
// with grants started, at most once per kStrangerRevealInterval). Opening and
// showing never wait on the desktop (platform/opener.h).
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

// The numbers last given to names in a folder ("report (7).pdf": 7 for
// "report.pdf"), so that the next free name is looked for from there instead
// of from 2. It holds at most kMaxNames names (a page may download under any
// number of names); a name it dropped is looked for anew. UI thread only.
class DownloadNames {
 public:
  static constexpr std::size_t kMaxNames = 256;
  // The number last given to `name` in `folder`, 0 when none is known.
  std::uint64_t last(const std::filesystem::path& folder, const std::string& name) const;
  void given(const std::filesystem::path& folder, const std::string& name, std::uint64_t n);

 private:
  std::map<std::pair<std::filesystem::path, std::string>, std::uint64_t> last_;
};

// Address text -> destination chosen for a download of that address, while
// the download is in flight: its entry goes when it finishes, fails or is
// cancelled.
struct PendingDownloads {
  std::mutex mu;
  std::map<std::string, std::filesystem::path> paths;
  std::shared_ptr<StrangerReveals> stranger_reveals;
  DownloadNames names;
};

// What the new-window rule of one window keeps. UI thread only, but for
// `stranger_launch`, which the desktop thread clears.
struct NewWindowState {
  // The input event that last let a document outside the grants hand an
  // address to the desktop: each input event allows one such launch.
  std::uint64_t spent_input = 0;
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
};

// Installs both rules on the builder, replacing any handler already set.
fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle& app);

// The new-window rule: http, https, mailto and tel addresses go to the
// desktop's default handler when the request comes from a granted page, or
// from another page with a user gesture on an input event that no launch of
// such a page used yet (and no such launch still waiting); nothing else
// opens. The answer is always deny.
fw::NewWindowAnswer handle_new_window(NewWindowState& state, const fw::NewWindowRequest& request);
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

// The file name for a download: the proposed file name when there is one, else
// the last path segment of the address when it holds a ".", else "download";
// every "/" and "\" becomes "_".
std::string download_file_name(const std::optional<std::string>& proposed, const std::string& url);

// A free path for `name` in `folder`: the name itself when it is free, else
// the first free "stem (n).ext" (or "stem (n)") for n = 2, 3, ... that comes
// after the numbers already taken (a gap among them, such as a file the user
// removed, may stay unused). It looks at a number of names that grows with
// the logarithm of the numbers taken, not with their count, and at one or
// two when `names` knows the number last given.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name, DownloadNames* names = nullptr);

}  // namespace zelvik::window_handlers
