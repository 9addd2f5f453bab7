#include "framework/engine_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "build_config.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"

namespace fw {

namespace {

constexpr const char* kEngineLog = "zelvik_native_shell_lib::framework::engine";
constexpr std::uint64_t kEngineMiB = 1024 * 1024;
constexpr std::uint64_t kEngineGiB = 1024 * kEngineMiB;
// The network process's kernel command name (its file name cut to 15 bytes).
constexpr const char* kNetworkProcess = "WebKitNetworkPr";
// The watch counts the folder again at most this often while files change.
constexpr auto kTempRecount = std::chrono::milliseconds(250);
// How long the watch waits for the network process it ended to be gone
// before it removes the files.
constexpr auto kGoneWait = std::chrono::seconds(5);

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

EngineLimits release_engine_limits(std::uint64_t ram, std::uint64_t volume) {
  EngineLimits l;
  // A quarter of the volume for the web app's own data; a frame's, a tenth
  // of that, in memory.
  l.origin_storage_ratio = 0.25;
  // Well under the machine's memory, and more than a heavy page needs.
  l.web_process_mib =
      static_cast<unsigned>(clamp_u64(ram / 3, 1 * kEngineGiB, 3 * kEngineGiB) / kEngineMiB);
  l.network_process_mib =
      static_cast<unsigned>(clamp_u64(ram / 8, 512 * kEngineMiB, 2 * kEngineGiB) / kEngineMiB);
  l.temp_bytes = clamp_u64(volume / 20, 256 * kEngineMiB, 2 * kEngineGiB);
  l.temp_files = 20000;
  return l;
}

EngineLimits engine_limits(std::uint64_t ram, std::uint64_t volume) {
#if ZELVIK_TEST_HOOKS
  // Test builds: bounds that a test reaches in seconds. The engine takes the
  // quota as a share of the volume rounded up to whole GiB.
  (void)ram;
  EngineLimits l;
  const std::uint64_t rounded = (volume + kEngineGiB - 1) / kEngineGiB * kEngineGiB;
  l.origin_storage_ratio =
      rounded ? static_cast<double>(kTestOriginQuota) / static_cast<double>(rounded) : 0.25;
  l.web_process_mib = 768;
  l.network_process_mib = 256;
  l.temp_bytes = 48 * kEngineMiB;
  l.temp_files = 2000;
  return l;
#else
  return release_engine_limits(ram, volume);
#endif
}

EngineLimits machine_engine_limits(const std::filesystem::path& data_dir) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t ram =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                            : 4 * kEngineGiB;
  struct statvfs vfs {};
  const std::uint64_t volume =
      ::statvfs(data_dir.c_str(), &vfs) == 0
          ? static_cast<std::uint64_t>(vfs.f_blocks) * static_cast<std::uint64_t>(vfs.f_frsize)
          : 0;
  return engine_limits(ram, volume);
}

TempUsage engine_temp_usage(const std::filesystem::path& folder, const EngineLimits& limits) {
  TempUsage u;
  zelvik::UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return u;
  DIR* dir = ::fdopendir(::dup(dfd.get()));
  if (!dir) return u;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).rfind("Blob-", 0) != 0) continue;
    struct stat st {};
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    u.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    ++u.files;
    u.names.emplace_back(e->d_name);
    if (u.bytes > limits.temp_bytes || u.files > limits.temp_files) {
      u.over = true;
      break;
    }
  }
  ::closedir(dir);
  return u;
}

std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent && comm == name && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

namespace {

bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Past the bounds: the network process goes, then the files it made.
void end_network_process(const std::filesystem::path& folder, const TempUsage& usage,
                         const EngineLimits& limits) {
  const auto pids = child_processes(::getpid(), kNetworkProcess);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kGoneWait;
  for (pid_t pid : pids) {
    while (!gone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::uint64_t removed = 0;
  for (const auto& n : usage.names) {
    if (::unlink((folder / n).c_str()) == 0) ++removed;
  }
  zelvik::log::warn(kEngineLog,
                    "[Engine] The network process's temporary files passed their bound (" +
                        std::to_string(usage.bytes / kEngineMiB) + " MiB in " +
                        std::to_string(usage.files) + " files or more; at most " +
                        std::to_string(limits.temp_bytes / kEngineMiB) + " MiB, " +
                        std::to_string(limits.temp_files) + " files): the network process (" +
                        std::to_string(pids.size()) + ") was ended and " + std::to_string(removed) +
                        " files removed");
}

}  // namespace

void start_engine_watch(std::filesystem::path folder, EngineLimits limits,
                        std::function<void()> network_ended) {
  zelvik::UniqueFd notify;
  if (!folder.empty()) {
    notify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify || ::inotify_add_watch(notify.get(), folder.c_str(),
                                       IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0) {
      zelvik::log::warn(kEngineLog, "[Engine] The temporary files in " + folder.string() +
                                        " cannot be watched: " + std::strerror(errno));
      notify.reset();
    }
  }
  std::thread([folder = std::move(folder), limits, fd = notify.release(),
               network_ended = std::move(network_ended)] {
    pthread_setname_np(pthread_self(), "zelvik-engine");
    zelvik::UniqueFd notify(fd);
    // The network process, once there is one: its end makes its descriptor
    // readable. Until the engine has started one, the children are looked
    // at once a second.
    zelvik::UniqueFd network;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      if (!network) {
        const auto pids = child_processes(::getpid(), kNetworkProcess);
        if (!pids.empty()) network.reset(static_cast<int>(::syscall(SYS_pidfd_open, pids[0], 0)));
      }
      pollfd p[2] = {{notify.get(), POLLIN, 0}, {network.get(), POLLIN, 0}};
      if (::poll(p, 2, network ? -1 : 1000) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (network && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        network.reset();
        zelvik::log::warn(kEngineLog,
                          "[Engine] The network process ended (at its memory limit of " +
                              std::to_string(limits.network_process_mib) +
                              " MiB, or killed); the engine starts another when it needs one");
        if (network_ended) network_ended();
      }
      if (notify && (p[0].revents & POLLIN)) {
        while (::read(notify.get(), buf, sizeof buf) > 0) {
        }
        const auto usage = engine_temp_usage(folder, limits);
        if (usage.over) end_network_process(folder, usage, limits);
        // Changes meanwhile are counted at the next look.
        std::this_thread::sleep_for(kTempRecount);
      }
    }
  }).detach();
}

}  // namespace fw
