// The marker files of an installed tree's folder (install_tree.h: TRIAL and
// ROLLBACK in app/): read without following links, replaced whole and synced,
// and changed under a lock on the folder by one start at a time.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::update {

// The tree's folder (`fd`) locked for one change of a marker. Holders keep it
// for a few file operations; one that keeps it past a few seconds is passed
// over (the lock is then not held).
class TreeLock {
 public:
  explicit TreeLock(int fd);
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

Error tree_lock_error();

// `text` written as a synced temporary file `temp_name` renamed over `name`
// in the folder `tree`, the folder synced. A write that fails (a full disk)
// leaves no temporary file. `written` is called between the write and the
// rename.
Result<void> replace_marker(int tree, std::string_view name, std::string_view temp_name,
                            const std::string& text, const std::function<void()>& written = {});

// Removes the entry `name` of the folder `tree`, whatever it is (a file, a
// link, a folder with what it holds; a link is removed, never followed), and
// the temporary file `temp_name` of a rewrite cut short, then syncs the
// folder.
Result<void> remove_marker(int tree, std::string_view name, std::string_view temp_name);

// Up to `limit` bytes of the regular file `name` in the folder `dir`; none
// when it is missing or anything else (a link is never followed).
std::optional<std::string> read_small_file(int dir, const std::string& name, std::size_t limit);

// True when both name the same file.
bool same_file(const struct stat& a, const struct stat& b);

// The VERSION of the tree in `dir` ("?" when it has none).
std::string tree_version(const std::filesystem::path& dir);

}  // namespace zelvik::update
