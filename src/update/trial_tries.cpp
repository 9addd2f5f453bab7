// The tries of a tree on trial: the count in its TRIAL file, taken one per
// start, given back by a start that did not run the version, removed once the
// version proved itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/os_error.h"
#include "update/tree_markers.h"
#include "update/trial.h"
#include "update/trial_internal.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrialTemp = "TRIAL.tmp";

// The tries left, or none without a TRIAL entry. What is not a regular file
// holding a count of tries counts as none left.
Result<std::optional<int>> read_tries(int tree) {
  const std::string name(kTrialMarker);
  struct stat st;
  if (::fstatat(tree, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<int>();
    return os_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::optional<int>(0);
  UniqueFd fd(::openat(tree, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<int>();
    if (errno == ELOOP) return std::optional<int>(0);
    return os_error(errno);
  }
  char text[16];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::optional<int>(0);
  std::string_view s(text, static_cast<std::size_t>(n));
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return std::optional<int>(0);
  return std::optional<int>(s[0] - '0');
}

}  // namespace

Result<void> write_tries(int tree, int tries, const TrialObserver& observer) {
  auto written = [&] {
    if (observer) observer(TrialStep::kTryWritten);
  };
  if (auto r =
          replace_marker(tree, kTrialMarker, kTrialTemp, std::to_string(tries) + "\n", written);
      !r) {
    return r;
  }
  if (observer) observer(TrialStep::kTryCounted);
  return {};
}

Result<void> remove_trial_marker(int tree) { return remove_marker(tree, kTrialMarker, kTrialTemp); }

Result<TrialTry> take_try(const InstallLayout& layout, const fs::path& executable,
                          const TrialObserver& observer) {
  TrialTry t;
  UniqueFd tree(
      ::open((layout.root / kAppDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree) return t;
  struct stat exe, inside;
  if (::stat(executable.c_str(), &exe) != 0 ||
      ::fstatat(tree.get(), std::string(kExecutableName).c_str(), &inside, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !same_file(exe, inside)) {
    return t;
  }
  // The common case costs these few calls.
  struct stat marker;
  if (::fstatat(tree.get(), std::string(kTrialMarker).c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0) {
    return t;
  }
  TreeLock lock(tree.get());
  if (!lock) return tree_lock_error();
  auto tries = read_tries(tree.get());
  if (!tries) return tries.error();
  if (!*tries) return t;  // it left its trial meanwhile
  if (**tries <= 0) {
    t.kind = TrialTry::Kind::kUsedUp;
  } else {
    if (auto r = write_tries(tree.get(), **tries - 1, observer); !r) {
      // A full disk, a read-only tree: this start cannot be counted.
      t.kind = TrialTry::Kind::kUncounted;
      t.error = r.error_text();
      return t;
    }
    t.kind = TrialTry::Kind::kOnTrial;
    t.tries_left = **tries - 1;
  }
  t.tree = std::move(tree);
  return t;
}

Result<void> give_back_try(const TrialTry& trial) {
  if (trial.kind != TrialTry::Kind::kOnTrial || !trial.tree) return {};
  TreeLock lock(trial.tree.get());
  if (!lock) return tree_lock_error();
  auto tries = read_tries(trial.tree.get());
  if (!tries) return tries.error();
  if (!*tries) return {};  // it left its trial meanwhile
  return write_tries(trial.tree.get(), std::min(**tries + 1, kTrialTries), {});
}

Result<void> end_trial_of(const TrialTry& trial) {
  if (!trial.tree) return {};
  TreeLock lock(trial.tree.get());
  if (!lock) return tree_lock_error();
  return remove_trial_marker(trial.tree.get());
}

}  // namespace zelvik::update
