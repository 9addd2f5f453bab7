// Test helper: rewrites DIR/profile.json without pause, record after record,
// until it is killed. Record n has created_at n and a long name made of the
// digit n % 10, so that a partial file could never pass as a complete one.
// With "--once" it writes record 1 and ends.
#include <cstdio>
#include <string>

#include "profiles/metadata.h"

int main(int argc, char** argv) {
  const bool once = argc == 3 && std::string(argv[2]) == "--once";
  if (argc != 2 && !once) return 2;
  for (std::uint64_t n = 1;; ++n) {
    zelvik::profile::Metadata m{"0123456789abcdef0123456789abcdef",
                                "Tên " + std::string(3000, static_cast<char>('0' + n % 10)), n};
    if (auto r = zelvik::profile::write_profile_metadata(argv[1], m); !r) {
      std::fprintf(stderr, "%s\n", r.error_text().c_str());
      return 1;
    }
    if (n == 1) {
      if (once) return 0;
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
