// Runs a fuzz target over every file given on the command line (or every
// file in the folders given), so the targets' seed corpora run as ordinary
// tests in builds without libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every prefix too: truncated texts are the commonest damaged outside input.
  // Past the first 4 KiB (deep and long seeds run to hundreds of KiB) an even
  // spread of 256 prefixes keeps a replay linear in the seed's size.
  auto run = [&](std::size_t n) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
  };
  constexpr std::size_t kEveryPrefix = 4096;
  for (std::size_t n = 0; n <= bytes.size() && n <= kEveryPrefix; ++n) run(n);
  if (bytes.size() > kEveryPrefix) {
    const std::size_t step = std::max<std::size_t>(1, (bytes.size() - kEveryPrefix) / 256);
    for (std::size_t n = kEveryPrefix + step; n < bytes.size(); n += step) run(n);
    run(bytes.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          run_file(e.path());
          ++n;
        }
      }
    } else {
      run_file(p);
      ++n;
    }
  }
  std::printf("%zu inputs replayed\n", n);
  return 0;
}
