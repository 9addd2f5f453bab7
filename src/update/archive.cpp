#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/os_error.h"
#include "runtime/unique_fd.h"

namespace zelvik::update {

namespace {

constexpr std::size_t kMaxPath = 4096;
// How much of the archive is read at a time.
constexpr std::size_t kReadPiece = 256 * 1024;

// What an unpacking did so far.
struct Unpacked {
  std::uint64_t entries = 0;
  std::uint64_t written = 0;   // bytes of file data written
  std::uint64_t declared = 0;  // sizes the file entries met so far declare
  int no_room = 0;             // ENOSPC or EDQUOT when the disk filled up
};

// An OS failure of a write into the folder; a full disk is remembered.
Error write_failed(Unpacked& u, int err) {
  if (err == ENOSPC || err == EDQUOT) u.no_room = err;
  return os_error(err);
}

// libarchive reads the release file through these, a piece at a time.
struct FileReader {
  const ReleaseFile* file;
  std::uint64_t offset = 0;
  std::unique_ptr<char[]> buffer{new char[kReadPiece]};
};

la_ssize_t read_piece(archive* a, void* user, const void** out) {
  auto* r = static_cast<FileReader*>(user);
  auto got = r->file->read_at(r->offset, r->buffer.get(), kReadPiece);
  if (!got) {
    archive_set_error(a, EIO, "%s", got.error_text().c_str());
    return -1;
  }
  r->offset += *got;
  *out = r->buffer.get();
  return static_cast<la_ssize_t>(*got);
}

la_int64_t skip_piece(archive*, void* user, la_int64_t request) {
  auto* r = static_cast<FileReader*>(user);
  const std::uint64_t left = r->file->size() - std::min(r->offset, r->file->size());
  const std::uint64_t n = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request));
  r->offset += n;
  return static_cast<la_int64_t>(n);
}

Error entry_error(const std::string& path, const std::string& why) {
  return Error{"the update archive's entry \"" + path + "\" " + why};
}

// Splits a member path into components; a leading "./" and a trailing "/" are
// allowed, nothing else that could leave the folder.
Result<std::vector<std::string>> components(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath) return entry_error(path, "has an invalid path");
  if (path[0] == '/') return entry_error(path, "has an absolute path");
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  while (rest.ends_with("/")) rest.remove_suffix(1);
  std::vector<std::string> out;
  if (rest.empty() || rest == ".") return out;  // the folder itself
  while (true) {
    auto slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    if (c.empty() || c == "." || c == ".." || c.size() > 255) {
      return entry_error(path, "has an invalid path");
    }
    out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Opens (creating when missing) each folder of `parts` below `root`, never
// following a link.
Result<UniqueFd> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count,
                           Unpacked& u) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return os_error(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return write_failed(u, errno);
    UniqueFd next(
        ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return os_error(errno);
    cur = std::move(next);
  }
  return cur;
}

Result<void> write_entry_data(archive* a, int fd, Unpacked& u, const ExtractLimits& limits) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK)
      return Error{std::string("the update archive is damaged: ") + archive_error_string(a)};
    if (size > limits.max_total_bytes - u.written) {
      return Error{"the update archive unpacks to too much data"};
    }
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      ssize_t n = ::pwrite(fd, p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return write_failed(u, errno);
      }
      p += n;
      at += n;
      left -= static_cast<std::size_t>(n);
      u.written += static_cast<std::uint64_t>(n);
    }
  }
}

// Unpacks every entry; `u` tells how far it came.
Result<void> unpack_entries(archive* a, int root, const ExtractLimits& limits, Unpacked& u) {
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return Error{std::string("the update archive is damaged: ") + archive_error_string(a)};
    }
    if (++u.entries > limits.max_entries) return Error{"the update archive has too many entries"};
    const char* name = archive_entry_pathname(entry);
    std::string path = name ? name : "";
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return entry_error(path, "is a link");
    }
    const mode_t type = archive_entry_filetype(entry);
    const mode_t perm = archive_entry_perm(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return entry_error(path, "is neither a file nor a folder");
    }
    if (perm & (S_ISUID | S_ISGID | S_ISVTX)) return entry_error(path, "has set-id bits");
    auto parts = components(path);
    if (!parts) return parts.error();
    if (type == AE_IFDIR) {
      auto dir = open_dirs(root, *parts, parts->size(), u);
      if (!dir) return dir.error();
      continue;
    }
    if (parts->empty()) return entry_error(path, "has an invalid path");
    // The declared size counts too, so that a sparse entry cannot claim more.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.max_total_bytes - u.written ||
        static_cast<std::uint64_t>(declared) > limits.max_total_bytes - u.declared) {
      return Error{"the update archive unpacks to too much data"};
    }
    u.declared += static_cast<std::uint64_t>(declared);
    auto dir = open_dirs(root, *parts, parts->size() - 1, u);
    if (!dir) return dir.error();
    // Owner read and write always; execute as the archive says; nothing
    // writable by others.
    const mode_t mode = (perm & 0755) | 0600;
    UniqueFd file(::openat(dir->get(), parts->back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
      if (errno == EEXIST) return entry_error(path, "appears twice");
      return write_failed(u, errno);
    }
    if (auto r = write_entry_data(a, file.get(), u, limits); !r) return r;
    if (declared > 0 && ::ftruncate(file.get(), static_cast<off_t>(declared)) != 0) {
      return write_failed(u, errno);
    }
    if (::fchmod(file.get(), mode) != 0) return os_error(errno);
  }
  return {};
}

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

std::string no_room_text(const std::filesystem::path& dir, std::uint64_t needed, std::uint64_t free,
                         int err) {
  return "Không đủ chỗ trống trong thư mục " + dir.string() + ": bản cập nhật cần " + mib(needed) +
         " MiB ở đó, hiện chỉ còn " + mib(free) + " MiB (" + os_error_text(err) + ")";
}

Result<void> extract_archive(const ReleaseFile& file, const std::filesystem::path& folder,
                             const ExtractLimits& limits) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return os_error(errno);
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Error{"failed to create the archive reader"};
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  // Content that no reader recognises is not an update at all (libarchive
  // picks the compression and the format while opening).
  FileReader reader{&file};
  if (archive_read_open2(a.get(), &reader, nullptr, read_piece, skip_piece, nullptr) !=
      ARCHIVE_OK) {
    return Error{std::string(kInvalidFormat)};
  }
  Unpacked u;
  auto r = unpack_entries(a.get(), root.get(), limits, u);
  if (r || !u.no_room) return r;
  // The disk filled up: the room the whole tree needs, from the sizes the
  // entries not unpacked yet declare (their data is skipped, not written).
  std::uint64_t needed = u.declared;
  archive_entry* entry = nullptr;
  while (needed <= limits.max_total_bytes &&
         archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > 0) {
      needed += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
  }
  // What the staging folder holds now is free again once it is removed.
  struct statvfs st;
  const std::uint64_t free =
      (::fstatvfs(root.get(), &st) == 0 ? std::uint64_t(st.f_bavail) * st.f_frsize : 0) + u.written;
  return Error{no_room_text(folder.parent_path(), needed, free, u.no_room)};
}

}  // namespace zelvik::update
