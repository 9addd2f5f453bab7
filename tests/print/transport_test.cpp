// Byte-stream transports against real peers on loopback: a TCP sink, a sink
// that resets mid-job, and a serial port provided by socat's pseudo-terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "line_speed.h"
#include "print/serial_port.h"
#include "print/tcp_transport.h"
#include "tests/wait_until.h"

namespace zelvik::printer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

std::vector<std::uint8_t> random_job(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(42);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

PrintRequest tcp_request(std::uint16_t port) {
  PrintRequest r;
  r.action = "print";
  r.printer_ip = "127.0.0.1";
  r.printer_port = port;
  return r;
}

TEST(Tcp, SinkReceivesEightMebibytesByteForByte) {
  Listener l;
  std::vector<std::uint8_t> got;
  std::thread sink([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    std::uint8_t buf[65536];
    for (;;) {
      // A slow reader: the sender must wait for the peer, not for its kernel.
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    ::close(c);
  });
  auto job = random_job(8 << 20);
  auto r = print_via_tcp(tcp_request(l.port), job);
  sink.join();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Print job sent successfully (8388608 bytes)");
  EXPECT_TRUE(got == job);
}

TEST(Tcp, ResetMidJobIsAFailureWithoutSigpipe) {
  // SIGPIPE keeps its default action: a send without MSG_NOSIGNAL would end
  // this test process.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  Listener l;
  std::thread sink([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    std::uint8_t buf[4096];
    ASSERT_GT(::read(c, buf, sizeof buf), 0);
    linger lg{1, 0};  // close with a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  });
  auto r = print_via_tcp(tcp_request(l.port), random_job(8 << 20));
  sink.join();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message.rfind("Write failed: ", 0), 0u) << r.message;
}

TEST(Tcp, ResetAfterLastByteIsAFailure) {
  // The whole job fits in the socket buffers; the peer resets instead of
  // taking it, which only the wait for the peer's close can notice.
  Listener l;
  std::thread sink([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    std::this_thread::sleep_for(200ms);
    linger lg{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  });
  auto r = print_via_tcp(tcp_request(l.port), random_job(1000));
  sink.join();
  EXPECT_FALSE(r.success) << r.message;
}

// A peer whose receive window is closed never acknowledges the job's last
// bytes, which wait in this side's send queue: whether it shuts its side at
// once or keeps the connection open, the job is not reported as printed.
TEST(Tcp, BytesThePeerNeverAcknowledgedAreAFailure) {
  const struct {
    const char* name;
    bool peer_half_closes;
  } cases[] = {{"peer shuts its side at once", true}, {"peer keeps the connection open", false}};
  for (const auto& c : cases) {
    Listener l;
    // The accepted socket inherits a tiny receive buffer: its window closes
    // after a few kilobytes that nobody reads.
    int small = 1024;
    ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread peer([&] {
      int conn = ::accept(l.fd, nullptr, nullptr);
      if (c.peer_half_closes) ::shutdown(conn, SHUT_WR);
      finished.wait();  // never reads
      ::close(conn);
    });
    auto r = print_via_tcp(tcp_request(l.port), random_job(256 << 10));
    done.set_value();
    peer.join();
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.message.rfind("Write failed: the printer did not take the last ", 0), 0u)
        << c.name << ": " << r.message;
  }
}

TEST(Tcp, ConnectErrors) {
  Listener l;
  int port = l.port;
  ::close(l.fd);
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto refused = print_via_tcp(tcp_request(static_cast<std::uint16_t>(port)), random_job(3));
  EXPECT_EQ(refused.message, "Connection failed: Connection refused (os error 111)");
  auto r = connect_with_timeout("127.0.0.1:9100", 9100, 100ms);
  ASSERT_FALSE(r.ok());
  auto named = connect_with_timeout("localhost", l.port, 100ms);
  EXPECT_FALSE(named.ok());  // resolved, nobody listens
}

// socat joins a pseudo-terminal (linked as DIR/ttyUSB0) to a file.
class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvik-serial-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    out_ = dir_ / "received.bin";
    link_ = dir_ / "ttyUSB0";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string pty = "PTY,raw,echo=0,link=" + link_.string();
      std::string file = "CREATE:" + out_.string();
      ::execlp("socat", "socat", "-u", pty.c_str(), file.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(link_); }))
        << "socat did not create its pty";
    set_serial_device_dir(dir_.string());
  }
  void TearDown() override {
    set_serial_device_dir("/dev");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string received() {
    std::ifstream in(out_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_, out_, link_;
  pid_t pid_ = -1;
};

TEST_F(SerialPty, ListsAndPrints) {
  auto ports = list_serial_ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port, link_.string());

  PrintRequest r;
  r.serial_port = link_.string();
  r.baud_rate = 0;
  std::string text = "ESC/POS \x1b@ receipt\n";
  text.push_back('\0');
  text += "\xff\xfe tail";
  auto resp = print_via_serial(
      r, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(resp.success) << resp.message;
  test::wait_until([&] { return received().size() >= text.size(); });
  EXPECT_EQ(received(), text);
}

TEST_F(SerialPty, RefusesPortsThatAreNotListed) {
  PrintRequest r;
  for (const char* name : {"/dev/null", "/tmp/ttyUSB0", "ttyUSB0"}) {
    r.serial_port = name;
    auto resp = print_via_serial(r, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(resp.success);
    EXPECT_EQ(resp.message.rfind("Failed to open serial port after 3 attempts: ", 0), 0u)
        << resp.message;
  }
  r.serial_port = (dir_ / "ttyUSB7").string();
  auto missing = print_via_serial(r, std::vector<std::uint8_t>{1});
  EXPECT_EQ(missing.message,
            "Failed to open serial port after 3 attempts: No such file or directory (os error 2)");
}

TEST_F(SerialPty, AnySpeedIsSetOnTheLine) {
  // The kernel's own record of the line, read back with TCGETS2: rates with a
  // termios constant and rates without one (set as a number) alike.
  struct Case {
    std::uint32_t requested, expected;
  } cases[] = {{0, 9600},      {300, 300},         {600, 600},         {1800, 1800},
               {14400, 14400}, {12345, 12345},     {115200, 115200},   {250000, 250000},
               {1, 1},         {4000000, 4000000}, {7372800, 7372800}, {4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    auto port = open_serial_port(link_.string(), c.requested);
    ASSERT_TRUE(port.ok()) << c.requested << ": " << port.error_text();
    auto speeds = testing::kernel_line_speeds(port->get());
    ASSERT_TRUE(speeds.has_value()) << c.requested;
    EXPECT_EQ(speeds->first, c.expected) << "input speed for " << c.requested;
    EXPECT_EQ(speeds->second, c.expected) << "output speed for " << c.requested;
  }
  // A job at a rate without a constant goes through.
  PrintRequest r;
  r.serial_port = link_.string();
  r.baud_rate = 14400;
  auto resp = print_via_serial(r, std::vector<std::uint8_t>{'o', 'k'});
  EXPECT_TRUE(resp.success) << resp.message;
}

}  // namespace
}  // namespace zelvik::printer
