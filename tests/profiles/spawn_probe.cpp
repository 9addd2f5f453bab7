// Test helper. As "spawn_probe spawn": opens descriptors that a careless
// start would hand down, opens a new profile of itself and prints the
// answer. As "spawn_probe --profile ID" (the started profile): writes its
// arguments, environment and open descriptors to $PROBE_OUT/ID.txt.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>

#include "profiles/new_profile.h"
#include "runtime/atomic_file.h"
#include "runtime/lock_file.h"
#include "runtime/runtime.h"

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc >= 3 && std::string(argv[1]) == "--profile") {
    std::string out;
    out += "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
    for (char** e = environ; *e; ++e) out += std::string("env ") + *e + "\n";
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      out +=
          "fd " + e.path().filename().string() + " " + fs::read_symlink(e.path()).string() + "\n";
    }
    const char* dir = std::getenv("PROBE_OUT");
    if (!dir) return 2;
    auto r = zelvik::atomic_replace_file(fs::path(dir) / (std::string(argv[2]) + ".txt"), out);
    return r.ok() ? 0 : 3;
  }
  if (argc >= 2 && std::string(argv[1]) == "spawn") {
    // A descriptor opened without close-on-exec, as a library might.
    // High numbers, so that they cannot be confused with the child's own.
    int stray = ::dup2(::open("/dev/null", O_RDONLY), 100);
    int sock = ::dup2(::socket(AF_INET, SOCK_STREAM, 0), 101);
    auto lock = zelvik::LockFile::open(fs::path(argv[2]) / "held.lock");
    if (!lock.ok() || !lock->try_exclusive().value()) return 4;
    std::cout << "stray " << stray << " " << sock << "\n";
    std::promise<zelvik::Result<nlohmann::json>> done;
    boost::asio::co_spawn(
        zelvik::Runtime::get().io(),
        [&]() -> boost::asio::awaitable<void> {
          done.set_value(co_await zelvik::profile::open_new_profile());
        },
        boost::asio::detached);
    auto r = done.get_future().get();
    if (r.ok()) {
      std::cout << "answer " << r->dump() << std::endl;
    } else {
      std::cout << "error " << r.error_text() << std::endl;
    }
    std::_Exit(0);
  }
  if (argc >= 2 && std::string(argv[1]) == "spawn-missing") {
    auto r = zelvik::profile::spawn_profile_process_at("/nonexistent/zelvik-shell",
                                                       "0123456789abcdef0123456789abcdef");
    std::cout << (r.ok() ? std::string("ok") : "error " + r.error_text()) << std::endl;
    return 0;
  }
  return 1;
}
