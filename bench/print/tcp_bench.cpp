// Times the raw TCP transport alone: an 8 MiB job sent by print_via_tcp to
// 127.0.0.1:PORT, ROUNDS times; prints one duration in milliseconds per line.
//   printer_tcp_bench PORT ROUNDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "print/tcp_transport.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: printer_tcp_bench PORT ROUNDS\n");
    return 2;
  }
  zelvik::printer::PrintRequest request;
  request.printer_ip = "127.0.0.1";
  request.printer_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::vector<std::uint8_t> job(8 << 20);
  for (std::size_t i = 0; i < job.size(); ++i)
    job[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = zelvik::printer::print_via_tcp(request, job);
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (!r.success) {
      std::fprintf(stderr, "%s\n", r.message.c_str());
      return 1;
    }
    std::printf("%.3f\n", ms.count());
  }
  return 0;
}
