// Document tokens: each is 32 lowercase hex digits, and one token tells a page
// nothing about the next (a page sees the tokens of its own documents' calls
// go by in no way, but a guessable token would let a document pass for one
// the shell means).
#include "framework/webext/document_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(DocumentToken, TokensAreHexAndForetellNothing) {
  constexpr int kTokens = 4000;
  std::set<std::string> seen;
  std::set<char> digits_at[32];
  double differing = 0;
  std::string previous;
  for (int i = 0; i < kTokens; ++i) {
    char buf[33];
    zelvik_document_token(buf);
    const std::string token(buf);
    ASSERT_EQ(token.size(), 32u) << token;
    for (std::size_t k = 0; k < token.size(); ++k) {
      const char c = token[k];
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
      digits_at[k].insert(c);
    }
    EXPECT_TRUE(seen.insert(token).second) << "token repeated: " << token;
    if (!previous.empty()) {
      for (std::size_t k = 0; k < token.size(); ++k) differing += token[k] != previous[k];
    }
    previous = token;
  }
  // Tokens from a random source differ from the one before in 30 of their 32
  // digits on average; a counter, wherever it starts, in one or two.
  EXPECT_GT(differing / (kTokens - 1), 28.0);
  // And every digit takes every value; a counter leaves its high digits fixed.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(digits_at[k].size(), 16u) << "digit " << k;
}

}  // namespace
