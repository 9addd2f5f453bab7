// The display a judging start holds: opened only where one is named and
// answers, and once held it tells whether it is still there (its server
// alive) and takes new connections (its authority not stale). Against a real
// Xvfb of the test's own.
#include "update/session_display.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// An Xvfb on a free display number, with an authority file of its own.
class OwnX {
 public:
  explicit OwnX(const fs::path& dir) : server_auth_(dir / "xserver-auth"), auth_(dir / "xauth") {
    const std::string cookie = "0123456789abcdef0123456789abcdef";
    // The server's file (which it reads again whenever it changes), and the
    // clients' (XAUTHORITY).
    if (sh("xauth -f " + quote(server_auth_) + " add :0 . " + cookie + " >/dev/null 2>&1") != 0) {
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", server_auth_.c_str(), "-nolisten",
               "tcp", "-screen", "0", "320x200x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and its newline in writes of their own: the
    // pipe stays open until the newline, or the second write fails and ends
    // the server.
    std::string number;
    char c;
    while (number.size() < 16) {
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || c != '\n') return;
    display_ = ":" + std::to_string(std::atoi(number.c_str()));
    // The client's authority for this display number.
    sh("xauth -f " + quote(auth_) + " add " + display_ + " . " + cookie + " >/dev/null 2>&1");
  }
  ~OwnX() { stop(); }
  // A new server on the same display, with the same cookie (a display
  // server restarted).
  bool restart() {
    stop();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("Xvfb", "Xvfb", display_.c_str(), "-auth", server_auth_.c_str(), "-nolisten", "tcp",
               "-screen", "0", "320x200x24", nullptr);
      ::_exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(socket)) return true;
      ::usleep(100000);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& display() const { return display_; }
  const fs::path& auth() const { return auth_; }

 private:
  fs::path server_auth_;
  fs::path auth_;
  pid_t pid_ = -1;
  std::string display_;
};

class Display : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    saved_display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    saved_wayland_ = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    restore("DISPLAY", saved_display_);
    restore("WAYLAND_DISPLAY", saved_wayland_);
    ::unsetenv("XAUTHORITY");
  }
  static void restore(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }

 private:
  std::string saved_display_, saved_wayland_;
};

TEST_F(Display, NoneNamedOrNoneThereIsNoDisplay) {
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(hold_session_display(200ms)) << "no display named";
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(hold_session_display(200ms)) << "a named display that is not there";
}

TEST_F(Display, AHeldDisplayTellsWhenItIsGone) {
  OwnX x(dir.path());
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb here";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XAUTHORITY", x.auth().c_str(), 1);
  auto held = hold_session_display(2s);
  ASSERT_TRUE(held) << "the display opens";
  EXPECT_TRUE((*held)()) << "and is there";
  x.stop();
  EXPECT_FALSE((*held)()) << "its server is gone";
}

TEST_F(Display, AHeldDisplayTellsWhenItsServerRestarted) {
  OwnX x(dir.path());
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb here";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XAUTHORITY", x.auth().c_str(), 1);
  auto held = hold_session_display(2s);
  ASSERT_TRUE(held);
  ASSERT_TRUE(x.restart());
  ASSERT_TRUE(hold_session_display(5s)) << "the new server takes connections";
  EXPECT_FALSE((*held)()) << "the held connection went with the old server";
}

TEST_F(Display, AHeldDisplayTellsWhenItRefusesNewConnections) {
  OwnX x(dir.path());
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb here";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XAUTHORITY", x.auth().c_str(), 1);
  auto held = hold_session_display(2s);
  ASSERT_TRUE(held);
  // The client's cookie goes stale: the held connection lives on, a new one
  // is refused.
  auto client_cookie = [&](const std::string& cookie) {
    return sh("xauth -f " + quote(x.auth()) + " add " + x.display() + " . " + cookie +
              " >/dev/null 2>&1");
  };
  ASSERT_EQ(client_cookie("ffffffffffffffffffffffffffffffff"), 0);
  EXPECT_FALSE((*held)());
  EXPECT_FALSE(hold_session_display(300ms)) << "a start that cannot open it has none";
  ASSERT_EQ(client_cookie("0123456789abcdef0123456789abcdef"), 0);
  EXPECT_TRUE((*held)()) << "the cookie good again";
}

}  // namespace
}  // namespace zelvik::update
