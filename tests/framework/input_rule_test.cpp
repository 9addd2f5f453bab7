// The web process's rule of which input a document outside the grants may act
// on: a pointer press into it (or into a document of its origin; an opaque
// document only into itself), a key press only after the user pointed at its
// document, a second at most, one act of each kind per input event.
#include "framework/webext/input_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000;

struct Doc {
  const char* token;
  const char* origin;
  ZelvikDocument get() const { return {token, origin}; }
};

const Doc app{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "https://app.test"};
const Doc frame{"ffffffffffffffffffffffffffffffff", "https://frame.test"};
const Doc frame2{"gggggggggggggggggggggggggggggggg", "https://frame.test"};
const Doc other{"oooooooooooooooooooooooooooooooo", "https://other.test"};
const Doc sandboxed{"ssssssssssssssssssssssssssssssss", "null"};
const Doc sandboxed2{"tttttttttttttttttttttttttttttttt", "null"};

uint64_t seen(ZelvikInputRule& rule, ZelvikInputKind kind, const Doc& d, int64_t at,
              int* counted = nullptr) {
  int c = 0;
  const ZelvikDocument doc = d.get();
  const uint64_t serial = zelvik_input_seen(&rule, kind, &doc, at, &c);
  if (counted) *counted = c;
  return serial;
}

bool claim(ZelvikInputRule& rule, const Doc& d, ZelvikActKind act, int64_t at) {
  const ZelvikDocument doc = d.get();
  return zelvik_input_claim(&rule, &doc, act, at, nullptr) != 0;
}

TEST(InputRule, APressAllowsOneActOfEachKindToItsOwnDocumentForASecond) {
  ZelvikInputRule rule{};
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 0)) << "no input yet";
  seen(rule, ZELVIK_INPUT_PRESS, frame, 0);
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 10 * kMs));
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 20 * kMs)) << "used by the first";
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_DIALOG, 30 * kMs)) << "each kind its own";
  EXPECT_TRUE(claim(rule, frame2, ZELVIK_ACT_CLIPBOARD, 40 * kMs)) << "a document of its origin";
  // Too late: a gesture the engine keeps alive after the second.
  seen(rule, ZELVIK_INPUT_PRESS, frame, 2000 * kMs);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_POINTER, 3001 * kMs));
  // The next press allows one more.
  seen(rule, ZELVIK_INPUT_PRESS, frame, 4000 * kMs);
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 4000 * kMs));
}

TEST(InputRule, InputIntoAnotherDocumentAllowsNothing) {
  ZelvikInputRule rule{};
  // The web app's own input (a cashier typing and clicking there).
  seen(rule, ZELVIK_INPUT_PRESS, app, 0);
  seen(rule, ZELVIK_INPUT_KEY, app, 10 * kMs);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 20 * kMs));
  // A click in one frame gives a frame of another origin nothing.
  seen(rule, ZELVIK_INPUT_PRESS, other, 100 * kMs);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 110 * kMs));
  EXPECT_TRUE(claim(rule, other, ZELVIK_ACT_WINDOW, 120 * kMs));
  // An opaque document is a stranger of its own: a press into the web app
  // or into another opaque document is not its input, whatever address it
  // came from.
  seen(rule, ZELVIK_INPUT_PRESS, app, 200 * kMs);
  EXPECT_FALSE(claim(rule, sandboxed, ZELVIK_ACT_WINDOW, 210 * kMs));
  seen(rule, ZELVIK_INPUT_PRESS, sandboxed2, 300 * kMs);
  EXPECT_FALSE(claim(rule, sandboxed, ZELVIK_ACT_WINDOW, 310 * kMs));
  seen(rule, ZELVIK_INPUT_PRESS, sandboxed, 400 * kMs);
  EXPECT_TRUE(claim(rule, sandboxed, ZELVIK_ACT_WINDOW, 410 * kMs));
}

TEST(InputRule, KeysCountOnlyInTheDocumentTheUserPointedAt) {
  ZelvikInputRule rule{};
  int counted = -1;
  // The user clicks the web app's field; the frame takes the focus by itself
  // and the rest of the typing reaches it: none of it is the frame's input.
  seen(rule, ZELVIK_INPUT_PRESS, app, 0);
  seen(rule, ZELVIK_INPUT_KEY, frame, 10 * kMs, &counted);
  EXPECT_EQ(counted, 0);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 20 * kMs));
  // A key press that is nobody's input ends what the press before allowed.
  seen(rule, ZELVIK_INPUT_PRESS, frame, 100 * kMs);
  seen(rule, ZELVIK_INPUT_KEY, app, 110 * kMs, &counted);
  EXPECT_EQ(counted, 0);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 120 * kMs));
  // Once the user pointed at the frame, each key press there is its input.
  seen(rule, ZELVIK_INPUT_PRESS, frame, 200 * kMs);
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 210 * kMs));
  seen(rule, ZELVIK_INPUT_KEY, frame, 300 * kMs, &counted);
  EXPECT_EQ(counted, 1);
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 310 * kMs));
  seen(rule, ZELVIK_INPUT_KEY, frame, 2000 * kMs, &counted);
  EXPECT_EQ(counted, 1) << "the choice lasts until the next press elsewhere";
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 2010 * kMs));
  // A press into another document ends the choice.
  seen(rule, ZELVIK_INPUT_PRESS, app, 3000 * kMs);
  seen(rule, ZELVIK_INPUT_KEY, frame, 3010 * kMs, &counted);
  EXPECT_EQ(counted, 0);
}

TEST(InputRule, AReleaseEndsItsPressWithoutBeingNewInput) {
  ZelvikInputRule rule{};
  int counted = 0;
  const uint64_t press = seen(rule, ZELVIK_INPUT_PRESS, frame, 0);
  // The button held for 1.5 s: the click's handler runs at the release.
  EXPECT_EQ(seen(rule, ZELVIK_INPUT_RELEASE, frame, 1500 * kMs, &counted), press);
  EXPECT_EQ(counted, 1);
  EXPECT_TRUE(claim(rule, frame, ZELVIK_ACT_WINDOW, 1510 * kMs));
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_WINDOW, 1520 * kMs)) << "the same input event";
  // A release in another document ends nothing.
  seen(rule, ZELVIK_INPUT_PRESS, frame, 2000 * kMs);
  EXPECT_EQ(seen(rule, ZELVIK_INPUT_RELEASE, other, 3500 * kMs), 0u);
  EXPECT_FALSE(claim(rule, frame, ZELVIK_ACT_DIALOG, 3510 * kMs));
}

TEST(InputRule, RefusalsAndLentMessagesAreToldOncePerInputEvent) {
  ZelvikInputRule rule{};
  EXPECT_TRUE(zelvik_input_tell_refusal(&rule, ZELVIK_ACT_DIALOG)) << "before any input too";
  EXPECT_FALSE(zelvik_input_tell_refusal(&rule, ZELVIK_ACT_DIALOG));
  const ZelvikDocument f = frame.get();
  const ZelvikDocument a = app.get();
  EXPECT_FALSE(zelvik_input_lent(&rule, &f)) << "no input, no gesture to hand on";
  seen(rule, ZELVIK_INPUT_PRESS, app, 0);
  EXPECT_TRUE(zelvik_input_tell_refusal(&rule, ZELVIK_ACT_DIALOG));
  EXPECT_TRUE(zelvik_input_tell_refusal(&rule, ZELVIK_ACT_WINDOW));
  EXPECT_FALSE(zelvik_input_tell_refusal(&rule, ZELVIK_ACT_DIALOG));
  EXPECT_FALSE(zelvik_input_lent(&rule, &a)) << "the input's own document";
  EXPECT_TRUE(zelvik_input_lent(&rule, &f));
  EXPECT_FALSE(zelvik_input_lent(&rule, &f));
  seen(rule, ZELVIK_INPUT_KEY, app, 10 * kMs);
  EXPECT_TRUE(zelvik_input_lent(&rule, &f));
}

TEST(InputRule, AnOriginTooLongToKeepMatchesNothingButItsDocument) {
  ZelvikInputRule rule{};
  const std::string huge = "https://" + std::string(400, 'a') + ".test";
  const Doc a{"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", huge.c_str()};
  const Doc b{"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", huge.c_str()};
  seen(rule, ZELVIK_INPUT_PRESS, a, 0);
  EXPECT_FALSE(claim(rule, b, ZELVIK_ACT_WINDOW, 10 * kMs));
  EXPECT_TRUE(claim(rule, a, ZELVIK_ACT_WINDOW, 10 * kMs));
}

}  // namespace
