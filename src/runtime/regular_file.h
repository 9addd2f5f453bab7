// Every file the system reads or replaces (profile.json, instance.json,
// notification-origins.json, the log, the push records, the Viettel
// installation marker, update files, a tool's endpoints and CA files) is
// opened without blocking and must be a regular file: a FIFO, a device, a
// socket or a folder in a file's place is refused at once with a clear error
// and left where it is, never waited on nor read without end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/result.h"
#include "runtime/unique_fd.h"

namespace zelvik {

// Why a file could not be had: nothing at the path (or a part of it is no
// folder), something that is not a regular file, any other OS error when
// opening it, or an OS error while reading it.
enum class FileProblem { kMissing, kNotRegular, kOther, kReadFailed };

// Opens `path` with `flags` (O_CLOEXEC added; O_NONBLOCK added for the open
// and cleared once the file is known to be regular) and `mode` for a file it
// creates. Failure texts: the OS error text, or not_regular_file_text. When
// `problem` is given it is set on failure.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags,
                                   FileProblem* problem = nullptr, mode_t mode = 0600);

// Reads at most `limit` bytes from the start of the regular file at `path`
// (a caller that refuses longer files asks for one byte more than it takes).
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                      FileProblem* problem = nullptr);

// Whether `path` may be replaced by a new file: it names nothing, or a
// regular file (possibly through a symbolic link). Otherwise the
// not_regular_file_text error, and the thing at `path` is left alone.
Result<void> check_replaceable(const std::filesystem::path& path);

// "PATH is not a regular file but a KIND" (a FIFO, a folder, a device, a
// socket).
std::string not_regular_file_text(const std::filesystem::path& path, mode_t mode);

}  // namespace zelvik
