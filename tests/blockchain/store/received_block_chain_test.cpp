// insert_received_block on an in-memory chain over a temporary database: burned fees counted
// once per hash, supply floors, a refused insert that changes nothing, the materialized slot,
// and the fee step's compute units and its warning.
#include "blockchain/store/received_block_chain.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "blockchain/intake/intake_support.hpp"
#include "blockchain/store/block_store.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "tx_fabric/fee_market.hpp"

namespace velta::blockchain {
namespace {

class ReceivedBlockChainTest : public test::IntakeFixture {
 protected:
  ReceivedBlockChainTest() {
    services_.database = fixture_.database;
    services_.chain = chain_;
    services_.write_latest_slot = [this](std::uint64_t slot) -> Status {
      if (latest_slot_error_) return Err(*latest_slot_error_);
      latest_slots_.push_back(slot);
      return {};
    };
  }

  Status insert(const Block& b, const BlockApplyResult& result) {
    return runtime::run_to_completion(io_, insert_received_block(b, result, services_));
  }

  ReceivedBlockChainServices services_;
  std::vector<std::uint64_t> latest_slots_;
  std::optional<std::string> latest_slot_error_;
};

TEST_F(ReceivedBlockChainTest, BurnedFeesCountOncePerHashAndSupplyStopsAtZero) {
  const struct {
    const char* name;
    bool counted_before;
    u128 burned;
    u128 expected_total;
    u128 expected_burned;
  } cases[] = {
      {"first count", false, 30, 70, 30},
      {"counted by another path", true, 30, 100, 0},
      {"more than the supply", false, 250, 0, 250},
  };
  std::uint64_t slot = 10;
  for (const auto& c : cases) {
    Block tip;
    {
      auto guard = runtime::run_to_completion(io_, chain_->write());
      guard->total_supply = 100;
      guard->burned_supply = 0;
      tip = guard->chain.back();
    }
    const Block b = child_of(tip, tip.index + 1, ++slot);
    BURN_COUNTED_BLOCKS().erase(b.hash);
    if (c.counted_before) BURN_COUNTED_BLOCKS().try_insert(b.hash, true);
    BlockApplyResult result;
    result.burned_fees = c.burned;
    ASSERT_TRUE(insert(b, result)) << c.name;
    auto guard = runtime::run_to_completion(io_, chain_->read());
    EXPECT_EQ(guard->total_supply, c.expected_total) << c.name;
    EXPECT_EQ(guard->burned_supply, c.expected_burned) << c.name;
    EXPECT_EQ(guard->latest_block_hash, b.hash) << c.name;
    EXPECT_EQ(guard->block_index_by_hash().at(b.hash), b.index) << c.name;
    EXPECT_TRUE(BURN_COUNTED_BLOCKS().contains(b.hash)) << c.name;
  }
}

TEST_F(ReceivedBlockChainTest, RefusedInsertChangesNoBalanceAndNoSupply) {
  Block stranger = child_of(genesis_, 1, 10);
  stranger.previous_hash = std::string(64, '9');
  stranger.parent_hash = stranger.previous_hash;
  reseal_with_default_key(stranger);
  BURN_COUNTED_BLOCKS().erase(stranger.hash);
  {
    auto guard = runtime::run_to_completion(io_, chain_->write());
    guard->total_supply = 100;
  }
  BlockApplyResult result;
  result.burned_fees = 10;
  result.accounts["alice"] = account::AccountData{55, std::nullopt};
  auto r = insert(stranger, result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Block #1 rejected by chain validation");
  auto guard = runtime::run_to_completion(io_, chain_->read());
  EXPECT_EQ(guard->total_supply, u128{100});
  EXPECT_EQ(guard->burned_supply, u128{0});
  EXPECT_FALSE(guard->balances.contains("alice"));
  EXPECT_FALSE(BURN_COUNTED_BLOCKS().contains(stranger.hash));
}

TEST_F(ReceivedBlockChainTest, MaterializedSlotOnlyRisesAndItsWriteCanFail) {
  {
    auto guard = runtime::run_to_completion(io_, chain_->write());
    guard->current_slot = 50;
  }
  const Block low = child_of(genesis_, 1, 40);
  BlockApplyResult result;
  result.accounts["alice"] = account::AccountData{55, std::nullopt};
  ASSERT_TRUE(insert(low, result));
  EXPECT_TRUE(latest_slots_.empty());
  {
    auto guard = runtime::run_to_completion(io_, chain_->read());
    EXPECT_EQ(guard->current_slot, 50u);
    EXPECT_EQ(guard->balances.at("alice"), u128{55});
  }
  const Block high = child_of(low, 2, 60);
  ASSERT_TRUE(insert(high, {}));
  EXPECT_EQ(latest_slots_, std::vector<std::uint64_t>{60});
  latest_slot_error_ = "disk full";
  auto failed = insert(child_of(high, 3, 61), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
}

TEST_F(ReceivedBlockChainTest, ChainLockHeldTenSecondsFailsTheInsert) {
  const Block b = child_of(genesis_, 1, 10);
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(io_, clock);
  auto held = chain_->try_write();
  ASSERT_TRUE(held);
  std::optional<Status> outcome;
  const BlockApplyResult nothing;
  runtime::test::spawn(io_, [&]() -> runtime::Task<void> {
    auto inserting = insert_received_block(b, nothing, services_);
    outcome = co_await std::move(inserting);
  });
  io_.poll();
  runtime::run_to_completion(io_, clock->advance(std::chrono::milliseconds(9'999)));
  io_.poll();
  EXPECT_FALSE(outcome);
  runtime::run_to_completion(io_, clock->advance(std::chrono::milliseconds(1)));
  io_.poll();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "Blockchain write lock timeout (10s) in atomically_commit_block");
}

TEST_F(ReceivedBlockChainTest, FeeStepCountsEvmUnitsAndOnlyWarnsWithoutMetaCf) {
  Block b = child_of(genesis_, 1, 10);
  transaction::Transaction evm;
  evm.transaction_type = transaction::TransactionType::EvmTransfer;
  evm.compute_units = 50'000'000;  // the gas limit the payload declares
  b.transactions = {evm};
  EXPECT_EQ(block_compute_units(b), 30'000'000u);

  test_support::TempDir dir("velta-fee-step");
  const std::string_view families[] = {"default", storage::BLOCKS_CF};
  auto opened = storage::Store::open(dir.sub("db"), families);
  ASSERT_TRUE(opened) << opened.error();
  auto bare = *opened;
  test_support::CapturedLog log;
  runtime::run_to_completion(io_, adjust_fee_market_after_block(*bare, b));
  EXPECT_TRUE(log.contains("Fee market adjustment failed: META_CF missing"));
  runtime::run_to_completion(io_, adjust_fee_market_after_block(fixture_.database->db(), b));
  EXPECT_TRUE(log.contains("Fee market adjusted after block slot=10 cu=30000000 "));
  auto stored = fixture_.store->get(fixture_.store->cf(storage::META_CF), tx_fabric::kFeeMarketStateKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), tx_fabric::kFeeMarketStateSize);
}

}  // namespace
}  // namespace velta::blockchain
