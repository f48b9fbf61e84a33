// The start-up account-state phase: the decision table, the marker and the three settings.
#include <gtest/gtest.h>

#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/state_flags.hpp"
#include "runtime/testing.hpp"
#include "storage/ledger_reads.hpp"
#include "store_support.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain::test {
namespace {

using test_support::ScopedEnv;

// Blocks 0..n-1 with slot = 10 * index; those listed in `with_tx` carry transactions.
LedgerFacts facts(std::uint64_t n, std::initializer_list<std::uint64_t> with_tx) {
  LedgerFacts f;
  for (std::uint64_t i = 0; i < n; ++i) {
    f.blocks.push_back({i, 10 * i, std::find(with_tx.begin(), with_tx.end(), i) != with_tx.end()});
  }
  f.tip_hash = "tip-hash";
  return f;
}

class AccountStateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_flags(); }
  void TearDown() override { reset_flags(); }
  static void reset_flags() {
    mark_account_state_trusted("test");
    take_emergency_resync_request();
  }
  Status run(const LedgerFacts& f) { return runtime::run_to_completion(check_startup_account_state(f, s.database, {})); }
  void put_marker(std::uint64_t slot) {
    ASSERT_TRUE(s.store->put(s.store->cf(storage::META_CF), storage::META_ACCOUNTS_COMMITTED_SLOT, storage::be8(slot)));
  }

  ScopedEnv env{{"VELTA_STARTUP_ACCOUNT_REBUILD", std::nullopt},
                {"VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY", std::nullopt},
                {"VELTA_STARTUP_ACCOUNT_REBUILD_MAX_BLOCKS", std::nullopt}};
  StoreFixture s;
};

TEST_F(AccountStateCheckTest, MarkerAtTheTipTrustsAndWritesNothing) {
  put_marker(40);
  mark_account_state_untrusted("before");
  CapturedLog log;
  ASSERT_TRUE(run(facts(5, {3})));
  EXPECT_FALSE(is_account_state_untrusted());
  EXPECT_TRUE(log.contains("durable account marker covers ledger tip"));
  EXPECT_FALSE(s.store->get(s.store->cf(storage::META_CF), storage::META_ACCOUNTS_COMMITTED_HASH)->has_value());
}

TEST_F(AccountStateCheckTest, NoTransactionBlocksMovesTheMarkerToTheTip) {
  for (bool with_marker : {false, true}) {
    if (with_marker) put_marker(10);
    ASSERT_TRUE(run(facts(5, {})));
    EXPECT_EQ(storage::read_accounts_committed_slot(*s.database), 40u);
    auto meta = s.store->cf(storage::META_CF);
    EXPECT_EQ(storage::read_be8(**s.store->get(meta, storage::META_ACCOUNTS_COMMITTED_INDEX)), 4u);
    EXPECT_EQ(storage::as_text(**s.store->get(meta, storage::META_ACCOUNTS_COMMITTED_HASH)), "tip-hash");
    EXPECT_FALSE(is_account_state_untrusted());
  }
}

TEST_F(AccountStateCheckTest, MarkerBehindWithPendingTransactionBlocks) {
  put_marker(20);
  {
    CapturedLog log;
    ASSERT_TRUE(run(facts(6, {1, 3, 5})));
    EXPECT_TRUE(log.contains("[ACCOUNT-REPLAY] Account-state marker at slot 20 is behind tip slot 50 with 2 tx block(s)"));
    EXPECT_TRUE(is_account_state_untrusted());
    EXPECT_TRUE(take_emergency_resync_request());
  }
  reset_flags();
  env.set("VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY", " Yes ");
  auto replayed = run(facts(6, {1, 3, 5}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().rfind("startup account replay failed at block 3 slot 30: ", 0), 0u) << replayed.error();
  EXPECT_TRUE(is_account_state_untrusted());
  EXPECT_EQ(storage::read_accounts_committed_slot(*s.database), 20u);
}

TEST_F(AccountStateCheckTest, MissingMarkerNeverReplaysFromGenesis) {
  struct Case {
    std::uint64_t stored;
    std::optional<std::string> max_blocks;
    bool oversized;
  };
  for (const Case& c : {Case{500'000, std::nullopt, false}, Case{500'001, std::nullopt, true},
                        Case{8, " 7", false}, Case{8, "+7", true}}) {
    reset_flags();
    env.set("VELTA_STARTUP_ACCOUNT_REBUILD_MAX_BLOCKS", c.max_blocks);
    CapturedLog log;
    ASSERT_TRUE(run(facts(c.stored, {1})));
    EXPECT_TRUE(is_account_state_untrusted());
    EXPECT_TRUE(take_emergency_resync_request());
    EXPECT_EQ(log.contains("[ACCOUNT-REPLAY] No durable account-state marker found"), !c.oversized) << c.stored;
    EXPECT_EQ(log.contains(fmt::format("account-state marker missing and local ledger has {} blocks", c.stored)),
              c.oversized);
  }
}

TEST_F(AccountStateCheckTest, RebuildSwitchTurnsOffOnlyForItsOwnWords) {
  for (const char* value : {"No", " FALSE ", "0"}) {
    env.set("VELTA_STARTUP_ACCOUNT_REBUILD", value);
    ASSERT_TRUE(run(facts(3, {1})));
    EXPECT_FALSE(is_account_state_untrusted()) << value;
  }
  env.set("VELTA_STARTUP_ACCOUNT_REBUILD", "off");
  ASSERT_TRUE(run(facts(3, {1})));
  EXPECT_TRUE(is_account_state_untrusted());
}

}  // namespace
}  // namespace velta::blockchain::test
