// Whole-process benchmark driver for self-update:
//   update_bench_tool install ARCHIVE ROOT VERSION          (ROOT/app must exist)
// (the signature check has its own driver: verify_bench_tool)
// Exits 0 on success, 1 with the error text on standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "update/install_tree.h"
#include "update/release_file.h"

int main(int argc, char** argv) {
  using namespace zelvik::update;
  if (argc != 5 || std::string(argv[1]) != "install") {
    std::fprintf(stderr, "usage: %s install ARCHIVE ROOT VERSION\n", argv[0]);
    return 2;
  }
  // Read from its file a piece at a time, as the shell reads a download from
  // its memory file.
  auto archive = ReleaseFile::open_existing(argv[2]);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error_text().c_str());
    return 1;
  }
  InstallLayout layout{argv[3], std::string(argv[3]) + "/app/zelvik_app"};
  auto r = install_archive(layout, *archive, argv[4]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error_text().c_str());
    return 1;
  }
  return 0;
}
