// zelvik_print: runs one print-helper request read from standard input (jobs
// can be large, so not from the command line) through the same path as the
// shell's command, and prints the response text.
//
//   zelvik_print [--sweep-local ADDRESS --sweep-prefix N] [--serial-dir DIR]
//
// --sweep-local/--sweep-prefix make the network sweep use that subnet instead
// of the machine's interface; --serial-dir looks serial ports up in DIR
// instead of /dev. Both serve tests and bench runs on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print/network_discovery.h"
#include "print/print_command.h"
#include "print/print_request.h"
#include "print/serial_port.h"
#include "runtime/large_buffer.h"
#include "runtime/runtime.h"

namespace {

constexpr std::size_t kPadding = zelvik::printer::kRequestPadding;

// Address space set aside for a request of unknown length (a pipe): only the
// pages the bytes reach are ever touched, so a small request costs no more
// than before, and a job of up to a few hundred megabytes is read in place
// without ever being copied to a larger buffer.
constexpr std::size_t kPipeReserve = 512u << 20;

// The default limit of /proc/sys/fs/pipe-max-size.
constexpr int kPipeSize = 1 << 20;

// Standard input read once into one buffer: sized from the file when it is
// one, otherwise into room reserved ahead as above (growing by doubling past
// it). The string grows a block at a time and each block is filled by as many
// reads as it takes, so every byte is zeroed once (a pipe hands over 64 KiB
// a read) and the blocks match the huge pages asked for.
std::string read_request(int fd) {
  struct stat st {};
  std::size_t expected = kPipeReserve;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    expected = static_cast<std::size_t>(st.st_size) + 1;  // + 1: the read that sees the end
  } else if (S_ISFIFO(st.st_mode)) {
    // A larger pipe (up to the size any user may ask for) hands over more
    // per read and wakes the writer and this reader less often. Only a hint:
    // the pipe keeps its size when the system refuses.
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  }
  std::string text;
  zelvik::reserve_large(text, expected + kPadding);
  constexpr std::size_t kBlock = 2 << 20;
  std::size_t filled = 0;
  while (true) {
    if (filled == text.size()) {
      if (text.capacity() - filled <= kPadding) zelvik::reserve_large(text, 2 * text.capacity());
      text.resize(filled + std::min(kBlock, text.capacity() - filled - kPadding));
    }
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

int usage() {
  std::fprintf(stderr,
               "usage: zelvik_print [--sweep-local ADDRESS [--sweep-prefix N]] "
               "[--serial-dir DIR] < request.json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sweep_local;
  int sweep_prefix = 24;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--sweep-local") {
      const char* v = value();
      if (!v) return usage();
      sweep_local = v;
    } else if (arg == "--sweep-prefix") {
      const char* v = value();
      if (!v) return usage();
      sweep_prefix = std::atoi(v);
    } else if (arg == "--serial-dir") {
      const char* v = value();
      if (!v) return usage();
      zelvik::printer::set_serial_device_dir(v);
    } else {
      return usage();
    }
  }
  if (!sweep_local.empty()) {
    auto target = zelvik::printer::parse_sweep_target(sweep_local, sweep_prefix);
    if (!target) {
      std::fprintf(stderr, "zelvik_print: invalid sweep subnet %s/%d\n", sweep_local.c_str(),
                   sweep_prefix);
      return 2;
    }
    zelvik::printer::set_sweep_target(*target);
  }

  std::string request = read_request(STDIN_FILENO);
  // The command's task runs on this thread; its job on the print pool.
  boost::asio::io_context io;
  std::string response;
  boost::asio::co_spawn(io, zelvik::printer::print_helper_request(std::move(request), 0),
                        [&response](std::exception_ptr e, std::string text) {
                          response = e ? zelvik::printer::serialize_print_response(
                                             zelvik::printer::PrintResponse::fail(
                                                 "Internal error: " + zelvik::exception_text(e)))
                                       : std::move(text);
                        });
  io.run();
  std::fwrite(response.data(), 1, response.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The print pool's threads live until the process ends; leaving through
  // _Exit skips static destructors that those threads may still be using.
  std::_Exit(0);
}
