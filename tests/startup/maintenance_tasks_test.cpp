#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/block_compact.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/testing.hpp"
#include "startup/maintenance_tasks.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tx_fabric/fabric.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::startup {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

std::shared_ptr<storage::Database> open_test_database(const TempDir& dir) {
  auto db = storage::Database::initialize(dir.sub("main"), storage::DatabaseIdentity{"node-test", "pubkey-test"});
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

TEST(DiskPrunePass, KeepsTheNewestTwoHundredThousandBlocks) {
  TempDir dir;
  auto db = open_test_database(dir);
  auto& store = db->db();
  const auto blocks = store.cf(storage::BLOCKS_CF);
  for (std::uint64_t height : {0ull, 1ull, 49'999ull, 50'000ull, 250'000ull}) {
    ASSERT_TRUE(store.put(blocks, storage::be8(height), std::string_view("b")));
  }
  ASSERT_TRUE(store.put(store.cf(storage::META_CF), storage::META_LATEST_BLOCK_INDEX, storage::be8(250'000)));
  for (std::uint64_t slot : {49'999ull, 50'000ull}) {
    vornic::SignedVote vote;
    vote.slot = slot;
    vote.block_hash.fill(0x22);
    const auto key = crypto::ed25519_generate();
    std::copy(key.public_key.begin(), key.public_key.end(), vote.validator.begin());
    vote.signature.fill(0x11);
    ASSERT_TRUE(storage::store_finality_vote(*db, vote));
  }
  runtime::run_to_completion(disk_prune_callback(db)());
  const auto votes = storage::load_finality_votes(*db);
  ASSERT_TRUE(votes) << votes.error();
  ASSERT_EQ(votes->size(), 1u);
  EXPECT_EQ((*votes)[0].slot, 50'000u);
  EXPECT_TRUE(*store.get(blocks, storage::be8(0)));  // genesis stays
  EXPECT_FALSE(*store.get(blocks, storage::be8(1)));
  EXPECT_FALSE(*store.get(blocks, storage::be8(49'999)));
  EXPECT_TRUE(*store.get(blocks, storage::be8(50'000)));
  EXPECT_TRUE(*store.get(blocks, storage::be8(250'000)));

  // At 200,000 nothing is pruned.
  ASSERT_TRUE(store.put(blocks, storage::be8(10), std::string_view("b")));
  ASSERT_TRUE(store.put(store.cf(storage::META_CF), storage::META_LATEST_BLOCK_INDEX, storage::be8(200'000)));
  runtime::run_to_completion(disk_prune_pass(db));
  EXPECT_TRUE(*store.get(blocks, storage::be8(10)));
}

TEST(LeaderSchedulePrebuild, BuildsTheLatestBlocksEpochAndTheNext) {
  TempDir dir;
  auto db = open_test_database(dir);
  std::vector<std::uint64_t> built;
  ScheduleBuilder record = [&built](std::uint64_t epoch) -> runtime::Task<void> {
    built.push_back(epoch);
    co_return;
  };
  runtime::run_to_completion(leader_schedule_prebuild_task(db, std::chrono::seconds(0), record));
  EXPECT_EQ(built, (std::vector<std::uint64_t>{0, 1}));

  blockchain::Block block;
  block.index = 7;
  block.slot = 3 * 172'800 + 5;
  block.hash = std::string(64, 'a');
  ASSERT_TRUE(db->db().put(db->db().cf(storage::BLOCKS_CF), storage::LATEST_BLOCK_KEY,
                           *blockchain::encode_block_record(block)));
  built.clear();
  runtime::run_to_completion(leader_schedule_prebuild_task(db, std::chrono::seconds(0), record));
  EXPECT_EQ(built, (std::vector<std::uint64_t>{3, 4}));
}

TEST(FabricExpirySweep, ReceiptRetentionBelowTheFloorKeepsTheDefault) {
  struct Case {
    const char* retention;
    std::size_t pruned;  // of receipts recorded at slots 100, 800 and 900 with the sweep at slot 1000
  };
  const Case cases[] = {{"31", 2}, {"32", 3}, {"150", 2}, {"500", 1}, {"abc", 2}};
  for (const auto& c : cases) {
    ScopedEnv env("VELTA_FABRIC_RECEIPT_RETENTION_SLOTS", c.retention);
    auto fabric = tx_fabric::tx_fabric_new(tx_fabric::FabricConfig{});
    for (std::uint64_t slot : {100u, 800u, 900u}) {
      fabric->receipts.receipt_set("tx" + std::to_string(slot), tx_fabric::TxStatus{tx_fabric::TxStatusKind::Finalized, {}},
                                   slot);
    }
    fabric->receipts.receipt_set("pending", tx_fabric::TxStatus{}, 1);
    EXPECT_EQ(fabric_expiry_sweep_once(*fabric, 1000).receipts_pruned, c.pruned) << c.retention;
  }
}

}  // namespace
}  // namespace velta::startup
