#include "profiles/new_profile.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "profiles/metadata.h"
#include "runtime/hex.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"

extern char** environ;

namespace zelvik::profile {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Debug overrides must not leak into a profile that the user opens.
bool is_removed_variable(std::string_view entry) {
  auto eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  return iequals_ascii(name, "ZELVIK_DEBUG_PROFILE") || iequals_ascii(name, "ZELVIK_DEBUG_URL");
}

void wait_profile_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<void> spawn_detached(const std::filesystem::path& executable,
                            const std::vector<std::string>& args) {
  std::vector<std::string> env_copy;
  for (char** e = environ; e && *e; ++e) {
    if (!is_removed_variable(*e)) env_copy.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_copy) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_copy;
  arg_copy.push_back(executable.string());
  arg_copy.insert(arg_copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every descriptor of the shell is close-on-exec already; this also closes
  // any descriptor that a library opened without that flag, so the child
  // never holds this process's locks or sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_error(rc);

  std::thread(wait_profile_process, pid).detach();
  return {};
}

Result<void> spawn_profile_process_at(const std::filesystem::path& executable,
                                      const std::string& id) {
  auto r = spawn_detached(executable, {"--profile", id});
  if (!r) return Error{"Không mở được profile mới: " + r.error_text()};
  return {};
}

Result<void> spawn_profile_process(const std::string& id) {
  auto exe = current_executable();
  if (!exe) return exe.error();
  return spawn_profile_process_at(*exe, id);
}

boost::asio::awaitable<Result<nlohmann::json>> open_new_profile() {
  std::string id = random_hex(16);
  // The job holds the id in a trivially destructible array: with GCC 12 a job
  // whose captures need destruction is destroyed twice inside run_blocking.
  std::array<char, 32> id_chars{};
  std::copy(id.begin(), id.end(), id_chars.begin());
  auto job = co_await run_blocking([id_chars]() {
    return spawn_profile_process(std::string(id_chars.begin(), id_chars.end()));
  });
  if (!job) co_return job.error();
  if (!job.value()) co_return job.value().error();
  co_return nlohmann::json{{"id", id}};
}

}  // namespace zelvik::profile
