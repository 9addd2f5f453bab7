// Whole-process benchmark driver for self-update:
//   update_bench_tool verify ARCHIVE PUBKEY_FILE VERSION   (signature in ARCHIVE.minisig)
//   update_bench_tool install ARCHIVE ROOT VERSION          (ROOT/app must exist)
// Exits 0 on success, 1 with the error text on standard error.
#include <fcntl.h>
#include <sodium.h>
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
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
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
