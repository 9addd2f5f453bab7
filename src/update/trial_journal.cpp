// The journal of a roll-back: ROLLBACK in app/, "proving" while the old
// version proves itself (or a proof was cut short), "proved" once it has.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "update/install_tree.h"
#include "update/tree_markers.h"
#include "update/trial_internal.h"

namespace zelvik::update {

namespace {

constexpr std::string_view kRollbackTemp = "ROLLBACK.tmp";

}  // namespace

Journal read_journal(int app) {
  const std::string name(kRollbackMarker);
  struct stat st;
  if (::fstatat(app, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Journal::kNone : Journal::kProving;
  }
  auto text = read_small_file(app, name, 64);
  return text && *text == kRollbackProved ? Journal::kProved : Journal::kProving;
}

Result<void> write_journal(int app, Journal journal, bool again) {
  if (journal == Journal::kProved) {
    return replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProved));
  }
  const std::string name(kRollbackMarker);
  const auto current = read_small_file(app, name, 64);
  if (current && *current == kRollbackProving) return {};
  // Whatever stands in its place (a folder, a link) goes first.
  if (again) (void)remove_marker(app, kRollbackMarker, kRollbackTemp);
  return replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProving));
}

Result<void> remove_journal(int app) { return remove_marker(app, kRollbackMarker, kRollbackTemp); }

}  // namespace zelvik::update
