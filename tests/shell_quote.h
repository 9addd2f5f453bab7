// A word for a shell command line, quoted so that the shell reads it back as
// it is (spaces, quotes and all): the checkout and the build may lie under any
// path.
#pragma once

#include <string>
#include <string_view>

namespace test {

inline std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace test
