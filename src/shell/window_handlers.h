// Rules given to every window the shell creates: requests for a new window go
// to the desktop's default handler (or nowhere) and never open a second web
// view; downloads land in the Downloads folder under a free name and are then
// opened (the web app's own) or shown in their folder (those that no document
// with grants started, at most once per kStrangerRevealInterval). Opening and
// showing never wait on the desktop (platform/opener.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"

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

// Address text -> destination chosen for a download of that address.
struct PendingDownloads {
  std::mutex mu;
  std::map<std::string, std::filesystem::path> paths;
  std::shared_ptr<StrangerReveals> stranger_reveals;
};

// Installs both rules on the builder, replacing any handler already set.
fw::WindowBuilder& attach_window_handlers(fw::WindowBuilder& builder, const fw::AppHandle& app);

// The new-window rule: http, https, mailto and tel addresses go to the
// desktop's default handler when the request comes from a granted page or
// with a user gesture; nothing else opens. The answer is always deny.
fw::NewWindowAnswer handle_new_window(const fw::AppHandle& app,
                                      const fw::NewWindowRequest& request);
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

// The first free path for `name` in `folder`: the name itself, then
// "stem (n).ext" (or "stem (n)") for n = 2, 3, ...
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name);

}  // namespace zelvik::window_handlers
