// Whole-process benchmark driver for self-update:
//   update_bench_tool verify ARCHIVE PUBKEY_FILE VERSION   (signature in ARCHIVE.minisig)
//   update_bench_tool install ARCHIVE ROOT VERSION          (ROOT/app must exist)
// Exits 0 on success, 1 with the error text on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "update/install_tree.h"
#include "update/minisign.h"

namespace {

// The release's bytes as the shell holds them after a download: in memory.
// Mapped rather than read, so that the measure is the work on the bytes and
// not the copy from the page cache.
std::string_view map_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return {};
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)};
}

// Small files: one read into a buffer of the file's size.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v =
        (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvik::update;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s verify|install ARCHIVE KEY|ROOT VERSION\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string_view archive = map_file(argv[2]);
  if (mode == "verify") {
    const std::string sig = read_all((std::string(argv[2]) + ".minisig").c_str());
    auto r = verify_release(base64(read_all(argv[3])), base64(sig),
                            {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                            argv[4], true);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error_text().c_str());
      return 1;
    }
    return 0;
  }
  InstallLayout layout{argv[3], std::string(argv[3]) + "/app/zelvik_app"};
  auto r = install_archive(layout, archive, argv[4]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error_text().c_str());
    return 1;
  }
  return 0;
}
