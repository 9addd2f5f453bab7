// How a legacy registration answer reads.
#include "push/register.h"

#include <gtest/gtest.h>

namespace zelvik::push {
namespace {

TEST(LegacyRegistration, AnswersReadAsTokensOrReasons) {
  const struct {
    const char* body;
    bool accepted;
    const char* token_or_reason;
  } cases[] = {
      {"token=abc\n", true, "abc"},
      {"token=token=abc", true, "abc"},
      {"token=", true, ""},
      // Unicode white space around the token goes too: no-break space, em
      // space, ideographic space, next line.
      {"token=\u00a0abc\u2003", true, "abc"},
      {"token=\u3000 abc\u0085\r\n", true, "abc"},
      {"token=a\u00a0b", true, "a\u00a0b"},
      {"Error=PHONE_REGISTRATION_ERROR ", false, "PHONE_REGISTRATION_ERROR "},
      {"error=lower", false, "no reasons given"},
      {"short", false, "no reasons given"},
      {"", false, "no reasons given"},
      {"<html>", false, "no reasons given"},
  };
  for (const auto& c : cases) {
    const LegacyAnswer a = classify_legacy_answer(c.body);
    EXPECT_EQ(a.accepted, c.accepted) << c.body;
    EXPECT_EQ(a.token_or_reason, c.token_or_reason) << c.body;
  }
}

}  // namespace
}  // namespace zelvik::push
