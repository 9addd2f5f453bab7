// Whole-process benchmark driver for self-update:
//   update_bench_tool verify ARCHIVE PUBKEY_FILE VERSION   (signature in ARCHIVE.minisig)
//   update_bench_tool install ARCHIVE ROOT VERSION          (ROOT/app must exist)
// Exits 0 on success, 1 with the error text on standard error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/install_tree.h"
#include "update/minisign.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
  const std::string archive = read_all(argv[2]);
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
