// What the web engine may take of the machine for the pages of a profile, so
// that no document (a frame of another origin least of all) takes the disk
// or the memory from the web app:
//
//   storage   one origin may store origin_storage_ratio of the web data's
//             volume; a frame whose origin is not its page's gets a tenth of
//             that (the engine's rule), which the engine keeps in the network
//             process's memory (IndexedDB, Cache API) and in temporary files
//             (IndexedDB's blob values);
//   memory    a web process is ended past web_process_mib, the network process
//             past network_process_mib (the engine checks every kMemoryPoll);
//             the network process, ended, takes the frames' stored data with
//             it and the engine starts a new one;
//   files     the network process's temporary files ("Blob-*" in the
//             process's own temporary folder, own_temp_dir.h) are watched: past
//             temp_bytes of disk or temp_files files the shell ends the
//             network process and removes the files it left.
//
// The engine's bound for all origins together (its total storage ratio)
// evicts whole top-level sites that no page shows, never a frame's data under
// the page shown: in the shell it could only ever evict the web app's own
// data, so it is not set; the network process's memory and the temporary
// files bound the frames' data in all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fw {

struct EngineLimits {
  double origin_storage_ratio = 0;
  unsigned web_process_mib = 0;
  unsigned network_process_mib = 0;
  std::uint64_t temp_bytes = 0;
  std::uint64_t temp_files = 0;
};

// How often the engine looks at a process's memory.
inline constexpr std::chrono::seconds kMemoryPoll{1};

// The limits of a release for a machine with `ram` bytes of memory whose web
// data lies on a volume of `volume` bytes (0: not known).
EngineLimits release_engine_limits(std::uint64_t ram, std::uint64_t volume);

// The limits of this build: a test build's are small, so that tests reach
// them in seconds (one origin's quota kTestOriginQuota bytes).
EngineLimits engine_limits(std::uint64_t ram, std::uint64_t volume);
inline constexpr std::uint64_t kTestOriginQuota = 32 * 1024 * 1024;

// The limits for this machine, its web data in `data_dir`.
EngineLimits machine_engine_limits(const std::filesystem::path& data_dir);

// The network process's temporary files in a folder, as the watch counts
// them: regular files whose name starts with "Blob-", their disk use (blocks)
// and names. Counting stops once either bound is passed.
struct TempUsage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::vector<std::string> names;
  bool over = false;
};
TempUsage engine_temp_usage(const std::filesystem::path& folder, const EngineLimits& limits);

// The running child processes of `parent` whose command name (as the kernel
// keeps it, 15 bytes at most) is `name`.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);

// Watches, on a thread of its own for the rest of the process, the network
// process and the temporary files in `folder` (none when empty): past the
// limits' bounds on the files the network process is ended and the files
// counted are removed once it is gone; each end of the network process is
// logged and told to `network_ended` (on the watch's thread).
void start_engine_watch(std::filesystem::path folder, EngineLimits limits,
                        std::function<void()> network_ended);

}  // namespace fw
