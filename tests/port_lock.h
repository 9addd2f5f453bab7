// The lock file of a fixed loopback port range (tests/port_lock.py says which
// ranges there are and why): a test binary that binds a fixed port holds it
// for its whole run, so a second test run on the machine waits for it
// instead of failing to bind. The kernel drops the lock when the process ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace zelvik::test {

// Takes DIR/zelvik-ports-NAME.lock, waiting up to `wait` while another
// process holds it; ends the process with a message when the wait is over.
inline void hold_port_lock(const std::string& name, const std::string& dir = "/tmp",
                           std::chrono::seconds wait = std::chrono::seconds(1800)) {
  const std::string path = dir + "/zelvik-ports-" + name + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s (os error %d)\n", path.c_str(), errno);
    std::exit(2);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;  // fd stays open: the lock lives with the process
  std::fprintf(stderr, "waiting for %s: another test run holds these ports\n", path.c_str());
  // The blocking wait runs on a thread of its own so that it has a deadline.
  std::promise<int> done;
  auto got = done.get_future();
  std::thread([fd, p = std::move(done)]() mutable {
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    p.set_value(r == 0 ? 0 : errno);
  }).detach();
  if (got.wait_for(wait) != std::future_status::ready) {
    std::fprintf(stderr, "%s still held after %llds\n", path.c_str(),
                 static_cast<long long>(wait.count()));
    std::exit(2);
  }
  if (int e = got.get(); e != 0) {
    std::fprintf(stderr, "cannot lock %s (os error %d)\n", path.c_str(), e);
    std::exit(2);
  }
}

// Registered once per binary: holds the lock before the first test runs.
class PortLockEnvironment : public ::testing::Environment {
 public:
  explicit PortLockEnvironment(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    // A death test's child process runs the environments again: its parent
    // already holds the lock for it.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    hold_port_lock(name_);
  }

 private:
  std::string name_;
};

}  // namespace zelvik::test
