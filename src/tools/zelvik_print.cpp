// zelvik_print: runs one print-helper request read from standard input (jobs
// can be large, so not from the command line) through the same path as the
// shell's command, and prints the response text.
//
//   zelvik_print [--sweep-local ADDRESS --sweep-prefix N] [--serial-dir DIR]
//
// --sweep-local/--sweep-prefix make the network sweep use that subnet instead
// of the machine's interface; --serial-dir looks serial ports up in DIR
// instead of /dev. Both serve tests and bench runs on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print/network_discovery.h"
#include "print/print_command.h"
#include "print/serial_port.h"
#include "runtime/runtime.h"

namespace {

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

  std::string request;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) request.append(buf, n);
  auto future = boost::asio::co_spawn(zelvik::Runtime::get().io(),
                                      zelvik::printer::print_helper_request(std::move(request), 0),
                                      boost::asio::use_future);
  std::string response = future.get();
  std::fwrite(response.data(), 1, response.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The run time's threads live until the process ends; leaving through
  // _Exit skips static destructors that those threads may still be using.
  std::_Exit(0);
}
