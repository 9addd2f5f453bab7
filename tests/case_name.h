// Parameterised GoogleTest cases are named after the label of their table row
// ("keys reordered" becomes keys_reordered), so that a failing line in a test
// log says which case broke.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace zelvik::test {

// Letters and digits kept; every run of other bytes becomes one underscore.
inline std::string case_name(std::string_view label) {
  std::string out;
  for (unsigned char c : label) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "unnamed" : out;
}

// The fourth argument of INSTANTIATE_TEST_SUITE_P for rows with a `label`
// or a `name` member.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    if constexpr (requires { info.param.label; }) {
      return case_name(info.param.label);
    } else {
      return case_name(info.param.name);
    }
  }
};

}  // namespace zelvik::test
