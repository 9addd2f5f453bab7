#include "shell/download_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>
#include <functional>

#include "runtime/hex.h"
#include "runtime/os_error.h"
#include "runtime/unique_fd.h"
#include "runtime/utf8.h"

namespace zelvik::window_handlers {

namespace fs = std::filesystem;

namespace {

// No number past this is handed out (the strides' sums stay in range).
constexpr std::uint64_t kMaxNumber = std::uint64_t{1} << 63;
// Numbers looked at one by one when the doubling strides find nothing free.
constexpr std::uint64_t kLinearLooks = 256;
// Names the search may find free that another program makes before the
// shell does, one after the other, before an unforeseeable name is used.
constexpr int kClaimRounds = 16;
// Unforeseeable names tried, each made exclusively, before the download
// fails (a second one is taken only if another program made the first in
// the same moment, which it cannot foresee).
constexpr int kUnforeseeableTries = 4;
// Random bytes of an unforeseeable name: more names than any page can plant.
constexpr std::size_t kRandomBytes = 6;

bool absent(const fs::path& p) {
  struct stat st {};
  // Any failure but "exists": the exclusive creation tells the real reason.
  return ::lstat(p.c_str(), &st) != 0;
}

fs::path with_suffix(const fs::path& p) {
  return fs::path(p.native() + std::string(kEngineSuffix));
}

// The first free number after the run of taken ones that follows `taken` (a
// number known to be taken, 1 standing for the name itself): strides that
// double until one lands on a free number, then halving between the last
// taken and that free one, in a number of looks that grows with the
// logarithm of the numbers taken. When the strides run out (names planted at
// every doubling), the numbers after `taken` are looked at one by one,
// kLinearLooks at most. None when every number looked at is taken.
std::optional<std::uint64_t> next_free(std::uint64_t taken,
                                       const std::function<bool(std::uint64_t)>& is_free) {
  const std::uint64_t start = taken;
  if (taken < kMaxNumber && is_free(taken + 1)) return taken + 1;
  ++taken;
  std::uint64_t free = 0;
  for (std::uint64_t stride = 1;; stride *= 2) {
    if (taken >= kMaxNumber || stride > kMaxNumber - taken) {
      for (std::uint64_t n = start + 2; n < start + 2 + kLinearLooks && n <= kMaxNumber; ++n) {
        if (is_free(n)) return n;
      }
      return std::nullopt;
    }
    if (is_free(taken + stride)) {
      free = taken + stride;
      break;
    }
    taken += stride;
  }
  while (free - taken > 1) {
    const std::uint64_t mid = taken + (free - taken) / 2;
    if (is_free(mid)) {
      free = mid;
    } else {
      taken = mid;
    }
  }
  return free;
}

}  // namespace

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

NameParts split_name(const std::string& name, std::size_t max_bytes) {
  NameParts parts{name, std::nullopt};
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.size() - dot <= max_bytes / 2) {
    parts.stem = name.substr(0, dot);
    parts.ext = name.substr(dot + 1);
  }
  return parts;
}

namespace {

// The stem cut at a character boundary so that it and `tail` (its extension
// added) take at most `max_bytes` bytes.
std::string with_tail(const NameParts& parts, std::string tail, std::size_t max_bytes) {
  if (parts.ext) tail += "." + *parts.ext;
  const std::size_t room = max_bytes > tail.size() ? max_bytes - tail.size() : 0;
  return std::string(utf8_prefix(parts.stem, room)) + tail;
}

}  // namespace

std::string numbered_name(const NameParts& parts, std::uint64_t n, std::size_t max_bytes) {
  return with_tail(parts, n > 1 ? " (" + std::to_string(n) + ")" : "", max_bytes);
}

std::string unforeseeable_name(const NameParts& parts, std::time_t now, const std::string& random,
                               std::size_t max_bytes) {
  struct tm local {};
  char stamp[32] = "00000000-000000";
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return with_tail(parts, " (" + std::string(stamp) + "-" + random + ")", max_bytes);
}

std::size_t max_download_name(const fs::path& folder) {
  long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (max <= 0) max = 255;
  const std::size_t room = static_cast<std::size_t>(max);
  // (A file system that holds no more than a few bytes a name gets names
  // that fail there, with the system's reason.)
  return room > kEngineSuffix.size() + 16 ? room - kEngineSuffix.size() : 16;
}

std::uint64_t DownloadNames::last(const fs::path& folder, const std::string& name) const {
  auto it = last_.find({folder, name});
  return it == last_.end() ? 0 : it->second.number;
}

void DownloadNames::given(const fs::path& folder, const std::string& name, std::uint64_t n) {
  auto key = std::make_pair(folder, name);
  if (last_.size() >= kMaxNames && !last_.contains(key)) {
    // Full: the name given longest ago makes room (kMaxNames comparisons).
    last_.erase(std::min_element(last_.begin(), last_.end(), [](const auto& a, const auto& b) {
      return a.second.when < b.second.when;
    }));
  }
  last_[std::move(key)] = Given{n, ++calls_};
}

bool DownloadClaims::held(const fs::path& p) const { return held_.contains(p); }

// Free for a download: neither the name nor its engine's name is held by a
// download in flight or exists on disk (a file, a folder, a link, dangling
// or not). A name that ends like an engine's name is also taken while the
// name it would belong to exists: another download may be writing it.
bool DownloadClaims::looks_free(const fs::path& p) const {
  ++looks_;
  const fs::path engine = with_suffix(p);
  if (held(p) || held(engine) || !absent(p) || !absent(engine)) return false;
  const std::string& text = p.native();
  if (text.ends_with(kEngineSuffix)) {
    const fs::path owner(text.substr(0, text.size() - kEngineSuffix.size()));
    if (held(owner) || !absent(owner)) return false;
  }
  return true;
}

Result<fs::path> DownloadClaims::claim(std::uint64_t id, const fs::path& folder,
                                       const std::string& name, Claimant who) {
  std::lock_guard lock(mu_);
  const std::size_t max = max_download_name(folder);
  const NameParts parts = split_name(name, max);
  DownloadNames& names = who == Claimant::Granted ? granted_names_ : stranger_names_;
  auto path_of = [&](std::uint64_t n) { return folder / numbered_name(parts, n, max); };
  // Makes the file at `p` for this download: true when made, false when the
  // name is taken (another program may make a name the search found free
  // before the shell does), the system's reason otherwise.
  auto make = [&](const fs::path& p) -> Result<bool> {
    if (!looks_free(p)) return false;
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) return false;
      return os_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      const int e = errno;
      ::unlink(p.c_str());
      return os_error(e);
    }
    files_[id] = ClaimedFile{p, st.st_dev, st.st_ino, st.st_ctim};
    held_.insert(p);
    held_.insert(with_suffix(p));
    return true;
  };
  auto made = make(path_of(1));
  if (!made) return made.error();
  if (*made) return path_of(1);
  std::uint64_t taken = std::max<std::uint64_t>(1, names.last(folder, name));
  for (int round = 0; round < kClaimRounds; ++round) {
    auto n = next_free(taken, [&](std::uint64_t k) { return looks_free(path_of(k)); });
    if (!n) break;
    auto m = make(path_of(*n));
    if (!m) return m.error();
    names.given(folder, name, *n);
    if (*m) return path_of(*n);
    taken = *n;
  }
  // Every numbered name looked at is taken: files planted at each number the
  // search looks at, or names made by another program as fast as the search
  // finds them. A time stamp and a random part make a name that nobody can
  // have made before.
  for (int i = 0; i < kUnforeseeableTries; ++i) {
    const fs::path p =
        folder / unforeseeable_name(parts, std::time(nullptr), random_hex(kRandomBytes), max);
    auto m = make(p);
    if (!m) return m.error();
    if (*m) return p;
  }
  return Error{"no free name for " + name + " in " + folder.string()};
}

std::optional<fs::path> DownloadClaims::release(std::uint64_t id, bool failed) {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  ClaimedFile f = std::move(it->second);
  files_.erase(it);
  if (failed) {
    // The shell's own file, untouched: the engine never wrote over it (a
    // download that failed or was cancelled before it began writing), and
    // nobody wrote into it.
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.dev &&
        st.st_ino == f.ino && st.st_ctim.tv_sec == f.ctime.tv_sec &&
        st.st_ctim.tv_nsec == f.ctime.tv_nsec && st.st_size == 0) {
      ::unlink(f.path.c_str());
    }
  }
  held_.erase(f.path);
  held_.erase(with_suffix(f.path));
  return f.path;
}

std::size_t DownloadClaims::in_flight() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::uint64_t DownloadClaims::looks() const {
  std::lock_guard lock(mu_);
  return looks_;
}

}  // namespace zelvik::window_handlers
