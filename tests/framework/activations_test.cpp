// Who started a navigation with a user gesture: the document the user has
// just activated, when every document activated within a gesture's life is of
// one origin and the Referer names it; an opaque document, one that could not
// be told, or one of another origin activated in that time leaves it unknown.
#include "framework/activations.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using fw::ActivationLog;

constexpr const char* kApp = "https://app.test";

TEST(Activations, AGestureIsAttributedOnlyWhenEveryRecentActivationAgrees) {
  const auto t0 = ActivationLog::Clock::now();
  struct Note {
    std::uint64_t frame;
    const char* origin;
    std::chrono::milliseconds ago;
  };
  const struct {
    const char* name;
    std::vector<Note> notes;
    const char* referer;
    const char* initiator;
  } cases[] = {
      {"the web app clicked", {{1, kApp, 100ms}}, kApp, kApp},
      {"its own frames too", {{1, kApp, 3s}, {7, "https://app.test:443", 100ms}}, kApp, kApp},
      {"nothing activated", {}, kApp, ""},
      {"the Referer names another origin", {{1, kApp, 100ms}}, "https://evil.test", ""},
      {"no Referer", {{1, kApp, 100ms}}, "", ""},
      {"an opaque document clicked", {{1, kApp, 2s}, {5, "null", 1s}}, kApp, ""},
      {"opaque, then the web app", {{5, "null", 2s}, {1, kApp, 100ms}}, kApp, ""},
      {"focus into a frame that cannot be told", {{1, kApp, 100ms}, {1, "", 50ms}}, kApp, ""},
      {"another origin's frame clicked",
       {{1, kApp, 100ms}, {9, "https://evil.test", 4s}},
       kApp,
       ""},
      {"older than a gesture lives", {{1, kApp, 100ms}, {9, "null", 11s}}, kApp, kApp},
      {"the web app's click too old", {{1, kApp, 11s}}, kApp, ""},
      {"http is another origin",
       {{1, "http://app.test", 100ms}},
       "http://app.test",
       "http://app.test"},
  };
  for (const auto& c : cases) {
    ActivationLog log;
    for (const auto& n : c.notes) log.note(n.frame, n.origin, t0 - n.ago);
    EXPECT_EQ(log.gesture_initiator(c.referer, t0), c.initiator) << c.name;
  }
}

TEST(Activations, AFrameToldBothWaysKeepsBoth) {
  // The focus gone into an unknown child, then a click in the frame itself:
  // the unknown one is not overwritten by the known one.
  const auto t0 = ActivationLog::Clock::now();
  ActivationLog log;
  log.note(1, "", t0 - 1s);
  log.note(1, kApp, t0 - 100ms);
  EXPECT_EQ(log.gesture_initiator(kApp, t0), "");
  EXPECT_EQ(log.gesture_initiator(kApp, t0 + ActivationLog::kLife - 500ms), kApp);
}

TEST(Activations, TooManyDocumentsLeaveEveryStartUnknownForAWhile) {
  const auto t0 = ActivationLog::Clock::now();
  ActivationLog log;
  for (std::uint64_t f = 0; f <= ActivationLog::kMost; ++f) log.note(f, kApp, t0);
  EXPECT_EQ(log.gesture_initiator(kApp, t0), "");
  log.note(1, kApp, t0 + ActivationLog::kLife + 1s);
  EXPECT_EQ(log.gesture_initiator(kApp, t0 + ActivationLog::kLife + 1s), kApp);
}

}  // namespace
