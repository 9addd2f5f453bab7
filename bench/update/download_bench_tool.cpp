// Whole-process benchmark driver for the shell's own download path:
//   download_bench_tool URL PUBKEY_FILE SIGNATURE_FILE CA_FILE VERSION
// runs download_release() as the update check does (the HTTPS client, the
// release kept as the shell keeps it, the minisign check as it arrives) and
// prints one line:
//   seconds=S bytes=N idle_kib=I peak_over_idle_kib=P kept_over_idle_kib=K file_kib=F
//   transfer_cpu=T
// where S is the time of download_release() alone (the benchmark times the
// whole process), T the CPU time (user and system) of the thread that ran it,
// from the process's start (its loading, the transfer, the writes into the
// memory file; the digest's own thread is not in it), idle is the resident size
// once the HTTPS library is set up, peak the highest resident size during the
// download and check (the kernel's high-water mark, reset at idle), kept what
// stays resident over idle while the update waits for the user's answer, and F
// the memory the sealed memory file holds (shared memory, in neither resident
// figure: it is never mapped). Exits 1 with the error text on standard error
// when the download fails.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/base64.h"
#include "runtime/https_client.h"
#include "update/feed_client.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL PUBKEY_FILE SIGNATURE_FILE CA_FILE VERSION\n", argv[0]);
    return 2;
  }
  using namespace zelvik;
  https::init_process();
  update::UpdaterConfig config;
  config.pubkey = base64::encode(read_all(argv[2]));
  config.current_version = "0.0.1";
  config.extra_ca_pem = read_all(argv[4]);
  config.max_download = 4ull << 30;
  const update::Release release{argv[5], argv[1], base64::encode(read_all(argv[3]))};
  // The high-water mark starts again from what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  auto got = update::download_release(config, release);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error_text().c_str());
    return 1;
  }
  struct rusage thread_use {};
  ::getrusage(RUSAGE_THREAD, &thread_use);
  const double transfer_cpu =
      static_cast<double>(thread_use.ru_utime.tv_sec + thread_use.ru_stime.tv_sec) +
      static_cast<double>(thread_use.ru_utime.tv_usec + thread_use.ru_stime.tv_usec) / 1e6;
  const long peak = status_kib("VmHWM");
  const long kept = status_kib("VmRSS");
  struct stat st;
  const long file = ::fstat((*got)->fd(), &st) == 0 ? static_cast<long>(st.st_blocks / 2) : -1;
  std::printf(
      "seconds=%.3f bytes=%zu idle_kib=%ld peak_over_idle_kib=%ld kept_over_idle_kib=%ld "
      "file_kib=%ld transfer_cpu=%.3f\n",
      seconds, static_cast<std::size_t>((*got)->size()), idle, peak - idle, kept - idle, file,
      transfer_cpu);
  return 0;
}
