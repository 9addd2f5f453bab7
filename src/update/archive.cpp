#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "runtime/os_error.h"
#include "runtime/unique_fd.h"

namespace zelvik::update {

namespace {

constexpr std::size_t kMaxPath = 4096;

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
Result<UniqueFd> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return os_error(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return os_error(errno);
    UniqueFd next(
        ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return os_error(errno);
    cur = std::move(next);
  }
  return cur;
}

Result<void> write_entry_data(archive* a, int fd, std::uint64_t& total,
                              const ExtractLimits& limits) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK)
      return Error{std::string("the update archive is damaged: ") + archive_error_string(a)};
    total += size;
    if (total > limits.max_total_bytes) return Error{"the update archive unpacks to too much data"};
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      ssize_t n = ::pwrite(fd, p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      p += n;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

Result<void> extract_archive(std::string_view bytes, const std::filesystem::path& folder,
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
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error{std::string(kInvalidFormat)};
  }
  std::uint64_t entries = 0, total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return Error{std::string("the update archive is damaged: ") + archive_error_string(a.get())};
    }
    if (++entries > limits.max_entries) return Error{"the update archive has too many entries"};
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
      auto dir = open_dirs(root.get(), *parts, parts->size());
      if (!dir) return dir.error();
      continue;
    }
    if (parts->empty()) return entry_error(path, "has an invalid path");
    // The declared size counts too, so that a sparse entry cannot claim more.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.max_total_bytes - total) {
      return Error{"the update archive unpacks to too much data"};
    }
    auto dir = open_dirs(root.get(), *parts, parts->size() - 1);
    if (!dir) return dir.error();
    // Owner read and write always; execute as the archive says; nothing
    // writable by others.
    const mode_t mode = (perm & 0755) | 0600;
    UniqueFd file(::openat(dir->get(), parts->back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
      if (errno == EEXIST) return entry_error(path, "appears twice");
      return os_error(errno);
    }
    if (auto r = write_entry_data(a.get(), file.get(), total, limits); !r) return r;
    if (declared > 0 && ::ftruncate(file.get(), static_cast<off_t>(declared)) != 0) {
      return os_error(errno);
    }
    if (::fchmod(file.get(), mode) != 0) return os_error(errno);
  }
  return {};
}

}  // namespace zelvik::update
