// Whole-process benchmark driver for the update signature check:
//   verify_bench_tool verify ARCHIVE PUBKEY_FILE VERSION   (signature in ARCHIVE.minisig)
//   verify_bench_tool verify-mapped ARCHIVE PUBKEY_FILE VERSION  (the release in memory)
// Exits 0 on success, 1 with the error text on standard error. It links only
// what the check uses (libsodium), as minisign does, so that the process start
// compared is not that of libraries the check never calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "bench/update/mapped_file.h"
#include "runtime/base64.h"
#include "update/minisign.h"

namespace {

// Small files: one read into a buffer of the file's size.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// The release checked as it is read, 64 KiB at a time (as minisign reads it):
// each piece is hashed while it is still in the cache, and the process holds
// no more of the file than one piece.
zelvik::Result<void> verify_file(const char* path, const std::string& pubkey,
                                 const std::string& sig, const char* version) {
  auto check = zelvik::update::start_release_check(pubkey, sig);
  if (!check) return check.error();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelvik::Error{std::string("cannot open ") + path};
  static std::uint8_t piece[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return zelvik::Error{std::string("cannot read ") + path};
    }
    if (n == 0) break;
    check->signature.update({piece, static_cast<std::size_t>(n)});
  }
  ::close(fd);
  return zelvik::update::finish_release_check(*check, version, true);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvik::update;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s verify|verify-mapped ARCHIVE KEY VERSION\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string sig = read_all((std::string(argv[2]) + ".minisig").c_str());
  zelvik::Result<void> r;
  if (mode == "verify") {
    r = verify_file(argv[2], zelvik::base64::encode(read_all(argv[3])), zelvik::base64::encode(sig),
                    argv[4]);
  } else if (mode == "verify-mapped") {
    const std::string_view archive = zelvik::bench::map_file(argv[2]);
    r = verify_release(zelvik::base64::encode(read_all(argv[3])), zelvik::base64::encode(sig),
                       {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                       argv[4], true);
  } else {
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error_text().c_str());
    return 1;
  }
  return 0;
}
