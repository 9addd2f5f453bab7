// A stand-in for the shell started by an install: takes the handover as the
// shell's start-up does.
//   restart_probe LOCK_PATH OUT_FILE            writes what it found to OUT_FILE,
//                                               reports a step and up
//   restart_probe LOCK_PATH OUT_FILE slow       reports a step after 1.5 s and up 1.5 s
//                                               later
//   restart_probe LOCK_PATH OUT_FILE orphan     watches its start (2 s bound), writes
//                                               "pid=N" and never comes up
//   restart_probe LOCK_PATH OUT_FILE hung       the same on trial (1 s of silence)
//   restart_probe LOCK_PATH OUT_FILE fatal      on trial (1 s of silence), shows its
//                                               fatal text for 3 s and ends with 0
//   restart_probe LOCK_PATH OUT_FILE fatal-outside  the same, for a cause outside the
//                                               version (its display, its arguments)
//   restart_probe FD OUT_FILE inherited          writes whether descriptor FD, open
//                                               when it started, is close-on-exec
//                                               after the handover was taken
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "update/restart.h"

using namespace zelvik::update;

namespace {

// The descriptors this process was started with.
std::string open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string mode = argc == 4 ? argv[3] : "up";
  const std::string fds = open_descriptors();
  const char* protocol = std::getenv("ZELVIK_RESTART_HANDOVER");
  const std::string version = protocol ? protocol : "none";
  take_restart_handover();
  if (mode == "inherited") {
    const int fd = std::atoi(argv[1]);
    const int flags = ::fcntl(fd, F_GETFD);
    std::ofstream(argv[2]) << "open=" << (flags >= 0 ? "yes" : "no")
                           << " cloexec=" << (flags >= 0 && (flags & FD_CLOEXEC) ? "yes" : "no")
                           << "\n";
    return 0;
  }
  if (mode == "slow") {
    using namespace std::chrono_literals;
    // 8 s from start to up, a step each second: only the steps keep the
    // start within its silence bound, with seconds to spare for a loaded
    // machine between two of them.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(1s);
      if (i < 7) report_progress("probe-step");
    }
    return report_started() ? 0 : 1;
  }
  if (mode != "up") {
    using namespace std::chrono_literals;
    auto lock = take_handed_install_lock(argv[1]);
    if (mode == "orphan") watch_start(false, 1s, 2s);
    const bool fatal = mode == "fatal" || mode == "fatal-outside";
    if (mode == "hung" || fatal) watch_start(true, 1s, 30s);
    std::ofstream(argv[2]) << "pid=" << ::getpid() << "\n";
    if (fatal) {
      report_fatal_box(mode == "fatal-outside");
      std::this_thread::sleep_for(3s);  // the user reads the text
      return 0;
    }
    std::this_thread::sleep_for(60s);
    return 0;
  }
  std::ofstream out(argv[2]);
  out << "fds=" << fds << "\n";
  out << "protocol=" << version << "\n";
  out << "env=" << (std::getenv("ZELVIK_RESTART_HANDOVER") ? "set" : "unset") << "\n";
  out << "notice_env=" << (std::getenv("ZELVIK_RESTART_NOTICE") ? "set" : "unset") << "\n";
  out << "notice=" << take_restart_notice().value_or("none") << "\n";
  out << "report_cloexec=" << ((::fcntl(kReportFd, F_GETFD) & FD_CLOEXEC) ? "yes" : "no") << "\n";
  auto lock = take_handed_install_lock(argv[1]);
  out << "adopted=" << (lock ? "yes" : "no") << "\n";
  // A second open file of the same lock is refused while the handed one is
  // locked exclusively.
  int probe = ::open(argv[1], O_RDWR | O_CLOEXEC);
  out << "exclusive=" << (::flock(probe, LOCK_SH | LOCK_NB) != 0 ? "yes" : "no") << "\n";
  ::close(probe);
  std::fprintf(stderr, "probe: before up\n");
  out << "reported=" << (report_started() ? "adopted" : "not adopted") << "\n";
  std::fprintf(stderr, "probe: after up\n");
  out << "done\n";
  return 0;
}
