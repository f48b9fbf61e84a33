// validate_block over a temporary database: the refusals in their order and with their texts,
// the environment switches at their boundaries, the roots and the state-root report.
#include "blockchain/execution/block_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "blockchain/intake/intake_support.hpp"
#include "blockchain/temporal_anchor.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain {
namespace {

class BlockValidationTest : public test::IntakeFixture {
 protected:
  std::string validate(const Block& block, const Block& parent) {
    auto r = runtime::run_to_completion(io_, validate_block(block, parent, execution_));
    return r ? "ok" : r.error().to_string();
  }
  void put_schedule(std::uint64_t slot, const std::string& leader) {
    ASSERT_TRUE(fixture_.store->put(fixture_.store->cf(storage::LEADER_SCHEDULE_CF), storage::le8(slot), leader));
  }
  test_support::ScopedEnv env_{{"VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", std::nullopt},
                               {"VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", std::nullopt},
                               {"VELTA_VDF_MIN_ITERATIONS", std::nullopt}};
};

TEST_F(BlockValidationTest, RefusalsComeInOrderWithTheirTexts) {
  const Block good = child_of(genesis_, 1, 10);
  const std::string v = "Validation error: ";
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    bool reseal;
    std::string expected;
  } cases[] = {
      {"valid", [](Block&) {}, false, "ok"},
      // The height is checked before the (now wrong) hash.
      {"index", [](Block& b) { b.index = 3; }, false, v + "Invalid index: expected 1, got 3"},
      {"previous hash", [](Block& b) { b.previous_hash = std::string(64, 'd'); }, true,
       v + "Invalid previous hash for block 1"},
      {"parent hash", [](Block& b) { b.parent_hash = std::string(64, 'd'); }, true, v + "Invalid parent hash for block 1"},
      {"hash", [](Block& b) { b.difficulty += 1; }, false,
       v + "block.hash mismatch for block #1: expected " + compute_block_hash([&] {
         Block c = good;
         c.difficulty += 1;
         return c;
       }()).substr(0, 16) + ", got " + good.hash.substr(0, 16)},
      {"signature", [](Block& b) { b.signature = test::signed_block(test::leader_key(9)).signature; }, false,
       v + "invalid block signature for block #1"},
      {"declared empty tx_root matches 64 zeros", [](Block& b) { b.tx_root.clear(); }, true, "ok"},
      {"tx_root", [](Block& b) { b.tx_root = std::string(64, 'a'); }, true,
       v + "tx_root mismatch for block #1: expected " + std::string(64, '0') + ", got " + std::string(64, 'a')},
      {"no state root", [](Block& b) { b.state_root.reset(); }, true, v + "Missing state_root in block #1"},
      {"state root", [](Block& b) { b.state_root = std::string(64, 'c'); }, true,
       v + "state_root mismatch for block #1: expected " + good.state_root->substr(0, 16) + ", got " +
           std::string(16, 'c')},
  };
  for (const auto& c : cases) {
    Block b = good;
    c.change(b);
    if (c.reseal) reseal_with_default_key(b);
    EXPECT_EQ(validate(b, genesis_), c.expected) << c.name;
  }
}

TEST_F(BlockValidationTest, AnchorsAreRequiredFromTheirActivationSlot) {
  test_support::ScopedEnv required("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "10");
  EXPECT_EQ(validate(child_of(genesis_, 1, 9), genesis_), "ok");
  EXPECT_EQ(validate(child_of(genesis_, 1, 10), genesis_),
            "Validation error: block 1 is missing a required temporal anchor (real-PoH enforcement active at slot 10)");
  test_support::ScopedEnv never("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "0");
  EXPECT_EQ(validate(child_of(genesis_, 1, 10), genesis_), "ok");
}

TEST_F(BlockValidationTest, PublishedScheduleBindsTheProducerFromItsSlot) {
  test_support::ScopedEnv from("VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", "20");
  const Block before = child_of(genesis_, 1, 19);
  EXPECT_EQ(validate(before, genesis_), "ok");
  put_schedule(20, before.leader_pubkey);
  const Block at = child_of(genesis_, 1, 20);
  EXPECT_EQ(validate(at, genesis_), "ok");
  ASSERT_TRUE(fixture_.store->del(fixture_.store->cf(storage::LEADER_SCHEDULE_CF), storage::le8(20)));
  EXPECT_EQ(validate(at, genesis_), "Validation error: Missing activated leader schedule for slot 20");
  put_schedule(20, "someone-else");
  EXPECT_EQ(validate(at, genesis_),
            "Validation error: Leader mismatch for slot 20: expected someone-else, got " + at.leader_pubkey);
  // An empty entry passes this check; execution's own leader rule then refuses it.
  put_schedule(20, "");
  EXPECT_EQ(validate(at, genesis_), "Validation error: empty activated leader schedule for slot 20");
}

TEST_F(BlockValidationTest, GenesisHeightSkipsBothSignatureChecks) {
  // Only a parent at the largest height admits index 0 (the height wraps).
  Block parent = genesis_;
  parent.index = UINT64_MAX;
  Block b = child_of(genesis_, 0, 5);
  b.index = 0;
  b.previous_hash = parent.hash;
  b.parent_hash = parent.hash;
  b.signature = "not-a-signature";
  b.hash = compute_block_hash(b);
  EXPECT_EQ(validate(b, parent), "ok");
  Block signed_child = child_of(genesis_, 1, 5);
  signed_child.signature = "not-a-signature";
  EXPECT_EQ(validate(signed_child, genesis_), "Validation error: invalid block signature for block #1");
}

TEST_F(BlockValidationTest, StateRootReportListsTwentyAccountsInKeyOrder) {
  Block b = child_of(genesis_, 4, 10);
  b.state_root = std::string(64, 'c');
  BlockApplyResult result;
  result.state_root = std::string(64, 'd');
  for (int i = 24; i >= 0; --i) result.accounts[fmt::format("acct{:02}", i)] = account::AccountData{u128(i), std::nullopt};
  result.accounts["acct0"] = account::AccountData{7, Bytes{0xab, 0x01}};
  test_support::CapturedLog log;
  report_state_root_mismatch(b, result);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0].text, "STATE_ROOT_MISMATCH: Block #4 | Claimed: cccccccccccccccc | Computed: dddddddddddddddd");
  EXPECT_EQ(lines[1].text, "[STATE MISMATCH DEBUG] Computed State Accounts (first 20):");
  // A key comes before every key it prefixes.
  EXPECT_EQ(lines[2].text, "   Key: acct0 | Bal: 7 | Storage: Some(\"ab01\")");
  EXPECT_EQ(lines[3].text, "   Key: acct00 | Bal: 0 | Storage: None");
  EXPECT_EQ(lines[21].text, "   Key: acct18 | Bal: 18 | Storage: None");
  EXPECT_EQ(lines[22].text, "[STATE MISMATCH DEBUG] Block Details: Parent: " + b.parent_hash + ", Txs: 0");
}

}  // namespace
}  // namespace velta::blockchain
