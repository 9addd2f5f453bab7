#include "signin/pending_flow.h"

#include <gtest/gtest.h>

#include "signin/auth_commands.h"
#include "signin/drive_picker_commands.h"

namespace zelvik::auth {
namespace {

Claimed claim_ok(PendingFlowSlot& slot) {
  auto c = slot.claim();
  EXPECT_TRUE(std::holds_alternative<Claimed>(c));
  return std::move(std::get<Claimed>(c));
}

TEST(PendingFlowSlot, OneFlowAtATimeAndCancelRaisesOnlyTheHeldFlag) {
  PendingFlowSlot slot;
  EXPECT_TRUE(slot.cancel()) << "cancel with nothing pending changes nothing";
  EXPECT_TRUE(slot.empty());

  Claimed first = claim_ok(slot);
  EXPECT_FALSE(is_raised(first.flag));
  EXPECT_TRUE(slot.holds(first.flag));

  auto second = slot.claim();
  ASSERT_TRUE(std::holds_alternative<ClaimFailure>(second));
  EXPECT_EQ(std::get<ClaimFailure>(second), ClaimFailure::busy);

  // Two cancels: both succeed, the flag is raised, the slot stays held so a
  // new claim is still refused until the flow's guard is released.
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(is_raised(first.flag));
  EXPECT_TRUE(slot.holds(first.flag));
  EXPECT_TRUE(std::holds_alternative<ClaimFailure>(slot.claim()));

  first.guard.release();
  EXPECT_TRUE(slot.empty());
  Claimed third = claim_ok(slot);
  EXPECT_NE(third.flag, first.flag) << "every flow gets a new flag";
  EXPECT_FALSE(is_raised(third.flag));
}

TEST(PendingFlowSlot, ReleasingAGuardRaisesItsFlagAndFreesOnlyItsOwnFlow) {
  PendingFlowSlot slot;
  CancelFlag kept;
  {
    Claimed c = claim_ok(slot);
    kept = c.flag;
  }  // the guard goes with its scope, as when a command's task is dropped
  EXPECT_TRUE(is_raised(kept)) << "an abandoned flow's wait must end at its next check";
  EXPECT_TRUE(slot.empty());

  Claimed current = claim_ok(slot);
  // A stale release for another flag leaves the current flow in place.
  slot.release(kept);
  EXPECT_TRUE(slot.holds(current.flag));

  // Moving a guard hands over the one release.
  SessionGuard moved = std::move(current.guard);
  current.guard.release();
  EXPECT_TRUE(slot.holds(current.flag));
  moved.release();
  moved.release();
  EXPECT_TRUE(slot.empty());
}

TEST(PendingFlowSlot, PoisonedLockFailsClaimsAndCancelsAndReleasesChangeNothing) {
  PendingFlowSlot slot;
  Claimed held = claim_ok(slot);
  slot.fail_while_locked();

  auto c = slot.claim();
  ASSERT_TRUE(std::holds_alternative<ClaimFailure>(c));
  EXPECT_EQ(std::get<ClaimFailure>(c), ClaimFailure::poisoned);
  EXPECT_FALSE(slot.cancel());
  EXPECT_FALSE(is_raised(held.flag)) << "a cancel on a poisoned lock raises nothing";

  held.guard.release();
  EXPECT_TRUE(is_raised(held.flag));
  EXPECT_TRUE(slot.holds(held.flag)) << "a release after poisoning leaves the slot as it is";
}

TEST(CancelCommands, AnswerCancelledWithNothingPending) {
  auto a = cancel_auth_code();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->dump(), R"({"cancelled":true})");
  auto p = drive_picker::cancel_drive_picker();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->dump(), R"({"cancelled":true})");
}

TEST(CancelCommands, RaiseTheFlagOfTheirOwnSlotOnly) {
  Claimed sign_in = claim_ok(active_auth_cancel());
  Claimed picker = claim_ok(active_picker_cancel());
  ASSERT_TRUE(cancel_auth_code().ok());
  EXPECT_TRUE(is_raised(sign_in.flag));
  EXPECT_FALSE(is_raised(picker.flag));
  ASSERT_TRUE(drive_picker::cancel_drive_picker().ok());
  EXPECT_TRUE(is_raised(picker.flag));
}

// The process-wide slots are poisoned in a child process so that the rest of
// this test program keeps sound slots.
TEST(CancelCommandsDeathTest, PoisonedSlotsRejectWithTheirTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        active_auth_cancel().fail_while_locked();
        active_picker_cancel().fail_while_locked();
        auto a = cancel_auth_code();
        auto p = drive_picker::cancel_drive_picker();
        bool ok = !a.ok() && a.error_text() == "poisoned lock: another task failed inside" &&
                  !p.ok() && p.error_text() == "Không huỷ được phiên chọn file.";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvik::auth
