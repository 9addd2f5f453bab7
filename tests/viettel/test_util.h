// Helpers shared by the Viettel tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/hex.h"
#include "runtime/runtime.h"

namespace viettel_test {

// Runs a task on the shell's run time and waits for its result.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  return std::move(*boost::asio::co_spawn(zelvik::Runtime::get().io(), wrapped(std::move(task)),
                                          boost::asio::use_future)
                        .get());
}

inline std::filesystem::path temp_dir(const std::string& tag) {
  auto p = std::filesystem::temp_directory_path() /
           ("zelvik-viettel-" + tag + "-" + zelvik::random_hex(6));
  std::filesystem::create_directories(p);
  return p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output of a shell command (standard output only).
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = rc;
  return out;
}

// True when some regular file below `root` contains `needle`.
inline bool any_file_contains(const std::filesystem::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && read_file(it->path()).find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace viettel_test
