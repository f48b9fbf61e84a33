// The canonical walk: start block choice, bounds, parent sources and the stop report.
#include <gtest/gtest.h>

#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "runtime/testing.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

constexpr std::uint64_t kWalkHashSpace = 72;
const std::string kZero(64, '0');

// Blocks 0..n-1, slot = 10 * index, linked by hash.
std::vector<Block> linear(std::uint64_t n) {
  std::vector<Block> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(body_block(i, 10 * i, hex_hash(i, kWalkHashSpace), i == 0 ? kZero : hex_hash(i - 1, kWalkHashSpace)));
  }
  return out;
}

std::vector<std::uint64_t> indexes(const std::vector<Block>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.index);
  return out;
}

std::vector<Block> walk(std::span<const Block> chain, std::shared_ptr<const storage::Database> db,
                        std::optional<std::uint64_t> min_slot = std::nullopt, std::uint64_t from_index = 0,
                        std::shared_ptr<storage::DaridArozer> ledger = nullptr) {
  return runtime::run_to_completion(canonical_walk_with_ledger(min_slot, chain, std::move(db), from_index, ledger));
}

TEST(CanonicalWalk, EmptyWindowWithAStubLatestBlockGivesNothing) {
  StoreFixture s;
  Block stub = header_only(body_block(4, 40, hex_hash(4, kWalkHashSpace), hex_hash(3, kWalkHashSpace)));
  stub.is_snapshot_stub = true;
  put_block(*s.store, stub, std::string("latest_block"));
  EXPECT_TRUE(walk({}, s.database).empty());
  EXPECT_TRUE(runtime::run_to_completion(canonical_hash_set(std::nullopt, {}, s.database, 0)).empty());
}

TEST(CanonicalWalk, BoundsAreInclusiveAndTheNullParentEndsTheWalk) {
  auto chain = linear(6);
  chain.back() = header_only(chain.back());  // a tip without a body is walked through
  EXPECT_EQ(indexes(walk(chain, nullptr)), (std::vector<std::uint64_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(indexes(walk(chain, nullptr, 20)), (std::vector<std::uint64_t>{4, 3, 2}));
  EXPECT_EQ(indexes(walk(chain, nullptr, std::nullopt, 3)), (std::vector<std::uint64_t>{4, 3}));
}

TEST(CanonicalWalk, SideBlocksAreNotCanonicalAndLaterDuplicatesWin) {
  auto chain = linear(4);
  Block side = body_block(2, 21, hex_hash(50, kWalkHashSpace), hex_hash(1, kWalkHashSpace));
  chain.insert(chain.begin() + 2, side);
  Block replaced = chain[1];
  replaced.slot = 11;
  chain.insert(chain.end() - 1, replaced);
  auto out = walk(chain, nullptr);
  EXPECT_EQ(indexes(out), (std::vector<std::uint64_t>{3, 2, 1, 0}));
  EXPECT_EQ(out[2].slot, 11u);
}

TEST(CanonicalWalk, MissingParentsAreFoundInTheStoresOrReported) {
  StoreFixture s;
  auto blocks = linear(5);
  auto ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  put_block(*ledger->db, blocks[3]);
  put_block(*s.store, blocks[2]);
  std::vector<Block> window{blocks[4]};
  // 3 from the ledger by height, 2 from the main database by hash, then 1 is missing.
  CapturedLog log;
  LAST_WALK_STOP_KEY = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(indexes(walk(window, s.database, std::nullopt, 0, ledger)), (std::vector<std::uint64_t>{4, 3, 2}));
  EXPECT_TRUE(log.contains("[BLOCK SERVE] canonical walk stopped: missing parent hash 00000000 for block index=2 slot=20"));
  walk(window, s.database, std::nullopt, 0, ledger);
  EXPECT_TRUE(log.contains("[BLOCK SERVE] canonical walk stopped (repeat, suppressed): missing parent hash 00000000 "
                           "for block index=2 slot=20"));
  walk(std::vector<Block>{blocks[1]}, nullptr);
  EXPECT_EQ(log.count("[BLOCK SERVE] canonical walk stopped: missing parent"), 2u);
}

TEST(CanonicalWalk, ACachedTipThatDisagreesWithTheLedgerStartsFromTheLatestStoredBlock) {
  StoreFixture s;
  auto blocks = linear(3);
  auto ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  put_block(*ledger->db, blocks[2]);
  put_block(*ledger->db, blocks[1]);
  put_block(*s.store, blocks[1], std::string("latest_block"));
  ChainFixture f;
  {
    auto w = f.write();
    append_replayed_block(w, body_block(2, 20, hex_hash(99, kWalkHashSpace), hex_hash(1, kWalkHashSpace)));
    refresh_cached_chain_tip(w);
  }
  EXPECT_EQ(indexes(walk({}, s.database, std::nullopt, 1, ledger)), (std::vector<std::uint64_t>{1}));
  {
    auto w = f.write();
    append_replayed_block(w, blocks[2]);
    refresh_cached_chain_tip(w);
  }
  EXPECT_EQ(indexes(walk({}, s.database, std::nullopt, 1, ledger)), (std::vector<std::uint64_t>{2, 1}));
}

}  // namespace
}  // namespace velta::blockchain::test
