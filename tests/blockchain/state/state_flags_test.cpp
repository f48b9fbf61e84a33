// The account-state trust flag and the emergency resync request: one log line per transition.
#include <gtest/gtest.h>

#include "blockchain/state/state_flags.hpp"
#include "storage/account_commit_gate.hpp"
#include "testing/captured_log.hpp"

namespace velta::blockchain {
namespace {

using test_support::CapturedLog;

class StateFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    take_emergency_resync_request();
    set_snapshot_restore_incomplete(false);
    storage::clear_account_state_untrusted_for_testing();
  }
};

TEST_F(StateFlagsTest, ResyncRequestLogsOncePerRaise) {
  CapturedLog log;
  divergence_escape_hatch("first");
  divergence_escape_hatch("second");
  EXPECT_EQ(log.count("[DIVERGENCE-ESCAPE-HATCH] Emergency resync REQUESTED: first. Auto-resync via snapshot will "
                      "trigger on next sync cycle."),
            1u);
  EXPECT_FALSE(log.contains("second"));
  EXPECT_TRUE(is_emergency_resync_requested());
  EXPECT_TRUE(take_emergency_resync_request());
  EXPECT_FALSE(take_emergency_resync_request());
  divergence_escape_hatch("third");
  EXPECT_EQ(log.count("[DIVERGENCE-ESCAPE-HATCH]"), 2u);
}

TEST_F(StateFlagsTest, TrustTransitions) {
  CapturedLog log;
  mark_account_state_trusted("never untrusted");
  EXPECT_TRUE(log.messages().empty());

  mark_account_state_untrusted("broken");
  mark_account_state_untrusted("broken again");
  EXPECT_TRUE(is_account_state_untrusted());
  EXPECT_EQ(log.count("[ACCOUNT-STATE] Marked account state UNTRUSTED: broken."), 1u);
  EXPECT_FALSE(log.contains("broken again"));

  set_snapshot_restore_incomplete(true);
  mark_account_state_trusted("too early");
  mark_account_state_trusted("too early");
  EXPECT_EQ(log.count("[ACCOUNT-STATE] Refusing to mark state trusted while an incomplete snapshot restore is "
                      "recorded (too early)"),
            2u);
  EXPECT_TRUE(is_account_state_untrusted());

  set_snapshot_restore_incomplete(false);
  mark_account_state_trusted("repaired");
  EXPECT_FALSE(is_account_state_untrusted());
  EXPECT_EQ(log.count("[ACCOUNT-STATE] Account state trusted again: repaired"), 1u);
  mark_account_state_trusted("repaired");
  EXPECT_EQ(log.count("trusted again"), 1u);

  // The refusal also comes while the state is trusted.
  set_snapshot_restore_incomplete(true);
  EXPECT_TRUE(is_snapshot_restore_incomplete());
  mark_account_state_trusted("idle");
  EXPECT_EQ(log.count("Refusing to mark state trusted"), 3u);
  EXPECT_FALSE(is_account_state_untrusted());
}

}  // namespace
}  // namespace velta::blockchain
