// One ledger prune cycle over a temporary database, and with a failing block deletion.
#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using util::log::Level;

std::shared_ptr<blockchain::ChainLock> chain_ending_at(std::optional<std::uint64_t> index) {
  auto chain = std::make_shared<blockchain::ChainLock>();
  if (index) {
    blockchain::Block tip;
    tip.index = *index;
    (*chain->try_write())->chain = {tip};
  }
  return chain;
}

Bytes vote_key(std::uint64_t slot) {
  Bytes key(72, 0);
  const auto be = storage::be8(slot);
  std::copy(be.begin(), be.end(), key.begin());
  return key;
}

TEST(LedgerPrune, DeletesBelowHeightMinusRetention) {
  storage::testing::TempDir dir;
  auto db = storage::testing::open_main(dir);
  storage::Store& store = db->db();
  for (std::uint64_t i = 0; i <= 10; ++i) {
    ASSERT_TRUE(store.put(store.cf(storage::BLOCKS_CF), storage::be8(i),
                          storage::testing::encode(storage::testing::make_block(i, "h" + std::to_string(i)))));
  }
  ASSERT_TRUE(store.put(store.cf(storage::BLOCKS_CF), "latest_block", Bytes{1}));
  for (std::uint64_t slot : {3, 9, 12}) ASSERT_TRUE(store.put(store.cf(storage::FINALITY_VOTES_CF), vote_key(slot), "v"));
  {
    CapturedLog log;
    runtime::run_to_completion(ledger_prune_cycle(ledger_prune_store(db), chain_ending_at(1'000'000), 1'000'000));
    EXPECT_TRUE(log.has("[LEDGER-PRUNE] Chain height 1000000 <= retention 1000000 — nothing to prune yet", Level::debug));
    EXPECT_TRUE(store.get(store.cf(storage::BLOCKS_CF), storage::be8(1)).value().has_value());
  }
  CapturedLog log;
  runtime::run_to_completion(ledger_prune_cycle(ledger_prune_store(db), chain_ending_at(1'000'010), 1'000'000));
  EXPECT_TRUE(log.has("🗑️  [LEDGER-PRUNE] Pruned 9 blocks below index 10 (chain_height=1000010, keeping last 1000000 "
                      "blocks)",
                      Level::info));
  EXPECT_TRUE(log.has("🗑️  [LEDGER-PRUNE] Pruned 2 finality vote entries below index 10", Level::info));
  for (std::uint64_t i = 0; i <= 10; ++i) {
    EXPECT_EQ(store.get(store.cf(storage::BLOCKS_CF), storage::be8(i)).value().has_value(), i == 0 || i == 10) << i;
  }
  EXPECT_TRUE(store.get(store.cf(storage::BLOCKS_CF), "latest_block").value().has_value());
  EXPECT_TRUE(store.get(store.cf(storage::FINALITY_VOTES_CF), vote_key(12)).value().has_value());
  storage::testing::close_main(db);
}

TEST(LedgerPrune, FailuresAndTheStoredHeight) {
  struct Case {
    std::optional<std::uint64_t> chain_tip;
    Result<std::uint64_t> stored_tip;
    bool blocks_fail;
    std::optional<std::uint64_t> cutoff;  // what both deletions are given; nothing: not called
  };
  const std::vector<Case> cases = {
      {500, Err(std::string("unused")), true, 400},
      {std::nullopt, std::uint64_t{350}, false, 250},  // empty chain: the stored tip, not a slot
      {std::nullopt, Err(std::string("❌ No blocks found in database")), false, std::nullopt},
      {std::nullopt, std::uint64_t{100}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> block_calls, vote_calls;
    LedgerPruneStore store;
    store.latest_block_index = [&] { return c.stored_tip; };
    store.prune_blocks = [&](std::uint64_t cutoff) -> Result<std::size_t> {
      block_calls.push_back(cutoff);
      if (c.blocks_fail) return Err(std::string("DB batch delete error: disk"));
      return std::size_t{0};
    };
    store.prune_votes = [&](std::uint64_t cutoff) -> Result<std::size_t> {
      vote_calls.push_back(cutoff);
      return std::size_t{1};
    };
    CapturedLog log;
    runtime::run_to_completion(ledger_prune_cycle(store, chain_ending_at(c.chain_tip), 100));
    const std::vector<std::uint64_t> expected = c.cutoff ? std::vector<std::uint64_t>{*c.cutoff}
                                                         : std::vector<std::uint64_t>{};
    EXPECT_EQ(block_calls, expected);
    EXPECT_EQ(vote_calls, expected);
    EXPECT_EQ(log.has("[LEDGER-PRUNE] Block prune failed: DB batch delete error: disk", Level::warn), c.blocks_fail);
  }
}

}  // namespace
}  // namespace velta::startup
