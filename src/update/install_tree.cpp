#include "update/install_tree.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/hex.h"
#include "runtime/os_error.h"
#include "runtime/regular_file.h"
#include "runtime/unique_fd.h"
#include "update/trial.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = "app.staging-";
constexpr std::string_view kOldPrefix = "app.old-";

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#endif
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

Result<void> check_elf(const fs::path& file, bool executable, const char* what) {
  FileProblem problem{};
  auto opened = open_regular_file(file, O_RDONLY | O_NOFOLLOW, &problem);
  if (!opened && problem == FileProblem::kNotRegular) {
    return Error{std::string("the update's ") + what + " is not a regular file"};
  }
  if (!opened) return Error{std::string("the update has no ") + what};
  UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error{std::string("the update has no ") + what};
  if (executable && !(st.st_mode & S_IXUSR)) {
    return Error{std::string("the update's ") + what + " is not executable"};
  }
  unsigned char head[EI_NIDENT + 4] = {0};
  if (::read(fd.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
      std::memcmp(head, ELFMAG, SELFMAG) != 0) {
    return Error{std::string("the update's ") + what + " is not an ELF file"};
  }
  // e_machine follows e_ident and the 2-byte e_type; little-endian builds only.
  const int machine = head[EI_NIDENT + 2] | (head[EI_NIDENT + 3] << 8);
  if (head[EI_CLASS] != kElfClass || head[EI_DATA] != ELFDATA2LSB || machine != kMachine) {
    return Error{std::string("the update's ") + what + " is built for another architecture"};
  }
  return {};
}

std::string random_suffix() { return random_hex(6); }

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Takes a tree that ran an install off trial and out of any roll-back: the
// TRIAL and ROLLBACK markers go (whatever they are), and the folder is
// synced.
void end_trial_of(const fs::path& tree) {
  std::error_code ec;
  fs::remove_all(tree / kTrialMarker, ec);
  fs::remove(tree / "TRIAL.tmp", ec);
  fs::remove_all(tree / kRollbackMarker, ec);
  fs::remove(tree / "ROLLBACK.tmp", ec);
  sync_dir(tree);
}

Result<void> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_marker(const fs::path& dir, std::string_view name, std::string_view text) {
  UniqueFd fd(
      ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return os_error(errno);
  return write_all(fd.get(), text);
}

}  // namespace

bool holds_tree(const fs::path& dir) {
  // What the swap left in a staging folder; an empty or half-made staging
  // folder does not count.
  std::error_code ec;
  return is_real_dir(dir) && fs::is_regular_file(fs::symlink_status(dir / kExecutableName, ec)) &&
         fs::is_regular_file(fs::symlink_status(dir / kSelfUpdateMarker, ec));
}

bool holds_whole_tree(const fs::path& dir) {
  std::error_code ec;
  return holds_tree(dir) && check_elf(dir / kExecutableName, true, "executable").ok() &&
         check_elf(dir / kExtensionPath, false, "web-process extension").ok();
}

void discard_tree(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  const fs::path old = root / (std::string(kOldPrefix) + random_suffix());
  fs::rename(dir, old, ec);
  if (ec) return;
  sync_dir(root);
  fs::remove_all(old, ec);
}

Result<void> exchange_entries(const fs::path& root, const std::string& a, const std::string& b) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error(errno);
  if (::renameat2(dir.get(), a.c_str(), dir.get(), b.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      return Error{no_exchange_text(root, err)};
    }
    return os_error(err);
  }
  if (::fsync(dir.get()) != 0) return os_error(errno);
  return {};
}

namespace {

Result<void> sync_tree(const fs::path& tree) {
  UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  if (::syncfs(fd.get()) != 0) return os_error(errno);
  return {};
}

}  // namespace

std::string no_exchange_text(const fs::path& root, int err) {
  return "the file system of " + root.string() +
         " cannot swap folders atomically (renameat2 RENAME_EXCHANGE): " + os_error_text(err);
}

std::optional<InstallLayout> detect_layout(const fs::path& executable) {
  if (executable.filename() != kExecutableName) return std::nullopt;
  const fs::path app = executable.parent_path();
  if (app.filename() != kAppDir || !app.has_parent_path()) return std::nullopt;
  const std::string text = executable.string();
  if (text.starts_with("/usr/") || text.starts_with("/opt/")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(app / kSelfUpdateMarker, ec))) return std::nullopt;
  return InstallLayout{app.parent_path(), executable};
}

std::optional<InstallLayout> running_layout() {
  std::error_code ec;
  if (const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
    const fs::path started = fs::canonical(name, ec);
    if (!ec) {
      if (auto layout = detect_layout(started)) return layout;
    }
  }
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return detect_layout(exe);
}

Result<void> check_tree(const fs::path& tree, std::string_view version) {
  if (auto r = check_elf(tree / kExecutableName, true, "executable"); !r) return r;
  if (auto r = check_elf(tree / kExtensionPath, false, "web-process extension"); !r) return r;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(tree / kSelfUpdateMarker, ec))) {
    return Error{"the update's tree has no self-update marker"};
  }
  auto read = read_regular_file(tree / kVersionFile, 256);
  std::string text = read ? std::move(*read) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text != version) {
    return Error{"the update's tree is version \"" + text + "\", not the signed " +
                 std::string(version)};
  }
  return {};
}

void recover_trees(const fs::path& root, const fs::path& updates_folder) {
  std::error_code ec;
  fs::remove(root / kAppDir / kStagedMarker, ec);
  std::vector<fs::path> staged, replaced, old;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kOldPrefix)) {
      old.push_back(it->path());
    } else if (name.starts_with(kStagingPrefix)) {
      const bool marked = exists_no_follow(it->path() / kStagedMarker);
      (!marked && holds_tree(it->path()) ? replaced : staged).push_back(it->path());
    }
  }
  for (const auto& p : staged) discard_tree(root, p);
  const fs::path prev = root / kPrevDir;
  const bool app_in_roll_back = exists_no_follow(root / kAppDir / kRollbackMarker);
  if (is_real_dir(prev)) {
    if (exists_no_follow(prev / kRollbackMarker)) {
      if (app_in_roll_back || exists_no_follow(root / kAppDir / kTrialMarker)) {
        // Beside a tree on trial or in a roll-back, app.prev is the tree to
        // go back to: the marker alone goes, whatever it is.
        fs::remove_all(prev / kRollbackMarker, ec);
        sync_dir(prev);
      } else {
        // The failed tree of a roll-back that went back into app/ once the
        // old version had proved itself, left by a kill before it was
        // removed.
        discard_tree(root, prev);
      }
    } else if (exists_no_follow(prev / kTrialMarker)) {
      // A tree earlier versions' roll-backs swapped out of app/ before the
      // old version showed that it starts: it is kept (the old one may not
      // start either), off trial.
      end_trial_of(prev);
    }
  }
  // One install at a time: at most one replaced tree is left, and it is newer
  // than app.prev. It ran the install, so it is off trial.
  for (const auto& p : replaced) {
    end_trial_of(p);
    if (exists_no_follow(prev)) discard_tree(root, prev);
    fs::rename(p, prev, ec);
    if (ec) {
      discard_tree(root, p);
    } else {
      sync_dir(root);
    }
  }
  for (const auto& p : old) fs::remove_all(p, ec);
  // The updates folder of an old version that ran from app.prev/ during a
  // roll-back goes with the roll-back.
  if (!updates_folder.empty() && !app_in_roll_back) {
    remove_old_version_folder(InstallLayout{root, root / kAppDir / kExecutableName},
                              updates_folder);
  }
}

Result<void> install_archive(const InstallLayout& layout, const ReleaseFile& archive,
                             std::string_view version, const ExtractLimits& limits,
                             const std::function<void(InstallStep)>& observer) {
  auto step = [&](InstallStep s) {
    if (observer) observer(s);
  };
  const fs::path& root = layout.root;
  recover_trees(root);
  const std::string staging_name = std::string(kStagingPrefix) + random_suffix();
  const fs::path staging = root / staging_name;
  if (::mkdir(staging.c_str(), 0755) != 0) return os_error(errno);
  auto fail = [&](Error e) -> Result<void> {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return e;
  };
  // Marked before anything is unpacked: a staging folder with the marker never
  // holds the tree that app/ had, and the new tree is on trial from the
  // moment it becomes app/. An archive carrying either marker is refused
  // (its entry "appears twice").
  if (auto r = write_marker(staging, kStagedMarker, ""); !r) return fail(r.error());
  if (auto r = write_marker(staging, kTrialMarker, std::to_string(kTrialTries) + "\n"); !r) {
    return fail(r.error());
  }
  if (auto r = extract_archive(archive, staging, limits); !r) return fail(r.error());
  step(InstallStep::Unpacked);
  if (auto r = check_tree(staging, version); !r) return fail(r.error());
  step(InstallStep::Checked);
  if (auto r = sync_tree(staging); !r) return fail(r.error());
  step(InstallStep::Synced);
  if (auto r = exchange_entries(root, staging_name, std::string(kAppDir)); !r) {
    return fail(r.error());
  }
  step(InstallStep::Swapped);
  // The staging name now holds the tree app/ had, unmarked; the new app/
  // loses the STAGED marker, the tree it replaced any trial of its own.
  std::error_code ec;
  fs::remove(root / kAppDir / kStagedMarker, ec);
  sync_dir(root / kAppDir);
  end_trial_of(staging);
  step(InstallStep::Unmarked);
  // The older rollback tree goes first, renamed away in one step, so that a
  // kill never leaves a half-removed app.prev.
  const fs::path prev = root / kPrevDir;
  const fs::path old = root / (std::string(kOldPrefix) + random_suffix());
  if (exists_no_follow(prev)) {
    fs::rename(prev, old, ec);
    if (ec) return os_error(ec.value());
  }
  step(InstallStep::PrevCleared);
  fs::rename(staging, prev, ec);
  if (ec) return os_error(ec.value());
  sync_dir(root);
  step(InstallStep::PrevKept);
  fs::remove_all(old, ec);
  return {};
}

Result<void> roll_back(const InstallLayout& layout) {
  if (auto r = exchange_entries(layout.root, std::string(kPrevDir), std::string(kAppDir)); !r) {
    return r;
  }
  // app.prev now holds the tree that failed: nothing to go back to.
  discard_tree(layout.root, layout.root / kPrevDir);
  return {};
}

}  // namespace zelvik::update
