// Where downloads land: a file name from the download, made to fit the file
// system, and a path of the download's own in the Downloads folder from the
// moment it is chosen to the download's end.
//
// The engine writes a download into "<destination>.wkdownload" and moves that
// over the destination at its end; told not to overwrite, it fails on a file
// it finds at the destination and then deletes that file, and on a failure or
// a cancellation it deletes both names, whatever they hold. So the shell never
// hands it a name where a file may be: the destination is a file the shell
// makes itself, exclusively (O_CREAT | O_EXCL), when it chooses the name, and
// the engine writes over that file of the shell's own. The name and its
// engine's name stay held until the download is over, so no other download
// of this process is given either, even in the moment between the engine's
// deleting them and the shell's hearing of it; a name whose engine's name
// exists (a planted link, a folder, another program's download) is stepped
// over. A same-user program that replaces the shell's file, or plants a link
// at the engine's name, in the milliseconds between the choice and the
// engine's opening them, is not guarded against: it could write those files
// itself.
//
// A download always gets a name while the folder is writable: when every
// numbered name the search looks at is taken (a page can plant files at each
// of them with downloads of its own), the name gets a time stamp and a random
// part that no page can have foreseen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runtime/result.h"

namespace zelvik::window_handlers {

// What the engine adds to a destination for the file it writes into.
inline constexpr std::string_view kEngineSuffix = ".wkdownload";

// The file name for a download: the proposed file name when there is one, else
// the last path segment of the address when it holds a ".", else "download";
// every "/" and "\" becomes "_".
std::string download_file_name(const std::optional<std::string>& proposed, const std::string& url);

// A name split for numbering: "stem (n).ext". The extension is the text after
// the last "." unless that "." is the first character; an extension longer
// than half of what a name may hold counts as part of the stem.
struct NameParts {
  std::string stem;
  std::optional<std::string> ext;
};
NameParts split_name(const std::string& name, std::size_t max_bytes);

// The name for number `n` (1: the name itself, else "stem (n).ext"), its stem
// cut at a character boundary so that the whole takes at most `max_bytes`
// bytes; the extension and the number are kept.
std::string numbered_name(const NameParts& parts, std::uint64_t n, std::size_t max_bytes);

// The longest file name a destination in `folder` may have: what the file
// system allows less what the engine adds for its own file.
std::size_t max_download_name(const std::filesystem::path& folder);

// The name for a download whose numbered names all look taken: "stem
// (YYYYMMDD-HHMMSS-r).ext", the local time of `now` and `random` (hex text),
// its stem cut like numbered_name's.
std::string unforeseeable_name(const NameParts& parts, std::time_t now, const std::string& random,
                               std::size_t max_bytes);

// The numbers last given to names in a folder ("report (7).pdf": 7 for
// "report.pdf"), so that the next free name is looked for from there instead
// of from 2. It holds at most kMaxNames names (a page may download under any
// number of names); when full, the name given longest ago is dropped, and a
// name dropped is looked for anew.
class DownloadNames {
 public:
  static constexpr std::size_t kMaxNames = 256;
  // The number last given to `name` in `folder`, 0 when none is known.
  std::uint64_t last(const std::filesystem::path& folder, const std::string& name) const;
  void given(const std::filesystem::path& folder, const std::string& name, std::uint64_t n);

 private:
  struct Given {
    std::uint64_t number = 0;
    std::uint64_t when = 0;  // the order of the calls to given()
  };
  std::map<std::pair<std::filesystem::path, std::string>, Given> last_;
  std::uint64_t calls_ = 0;
};

// Who a download's name is claimed for. Downloads that documents outside the
// grants start keep a memory of numbers of their own: however many names
// they download under, the web app's memory keeps its names.
enum class Claimant { Granted, Stranger };

// A destination the shell made for one download, as it made it (to know the
// file again: the engine replaces it with a file of its own, and a file made
// at the name after the shell's was deleted may get its inode number, not
// its change time).
struct ClaimedFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
};

// The destinations of the downloads in flight, for every window of the
// process: chosen and made in one step under one lock, held until released.
class DownloadClaims {
 public:
  // Chooses a free name for `name` in `folder` (the name itself, else the
  // first free "stem (n).ext" after the numbers already taken, else an
  // unforeseeable_name()), makes the file exclusively and holds it and its
  // engine's name for download `id`. Every name handed out is one whose file
  // the call made. Fails only with the system's reason (a folder that cannot
  // be written) and then holds nothing.
  Result<std::filesystem::path> claim(std::uint64_t id, const std::filesystem::path& folder,
                                      const std::string& name, Claimant who = Claimant::Granted);
  // Download `id` is over: its names are given up, and when it failed, its
  // file is removed if it is still the one the shell made (the engine never
  // wrote over it; whatever the engine made it removes itself). The claimed
  // path, if the download had one.
  std::optional<std::filesystem::path> release(std::uint64_t id, bool failed);
  // How many downloads hold names (for tests).
  std::size_t in_flight() const;
  // How many names the claims so far looked at on disk (for tests: a claim
  // beside many files of its name looks at a number of them that grows with
  // the logarithm of how many there are, and once a number was given, at a
  // few).
  std::uint64_t looks() const;

 private:
  bool held(const std::filesystem::path& p) const;
  bool looks_free(const std::filesystem::path& p) const;
  mutable std::mutex mu_;
  mutable std::uint64_t looks_ = 0;
  std::map<std::uint64_t, ClaimedFile> files_;
  std::set<std::filesystem::path> held_;
  DownloadNames granted_names_;
  DownloadNames stranger_names_;
};

}  // namespace zelvik::window_handlers
