// Is a finalized (slot, hash) on the local canonical chain: the in-memory walk first, then the
// database's canonical walk, and the diagnosis of a side-fork body.
#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

Bytes canonical_be8(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

void store_block(storage::Database& db, const blockchain::Block& b) {
  storage::WriteBatch batch;
  batch.put(db.db().cf(storage::BLOCKS_CF), canonical_be8(b.index), *blockchain::encode_block_record(b));
  storage::stage_block_hash_index(batch, db.db(), b.hash, canonical_be8(b.index));
  ASSERT_TRUE(db.db().write(batch));
}

bool canonical(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  return run(check_finalized_on_canonical_chain(engine, hash, slot));
}

class Canonical : public ::testing::Test {
 protected:
  void SetUp() override { storage::clear_block_caches(); }
  void TearDown() override {
    storage::clear_block_caches();
    reset_global_chain();
  }
  test_support::TempDir dir;
};

TEST_F(Canonical, InMemoryWalk) {
  test_support::CapturedLog log;
  auto placeholder = make_engine(nullptr);
  reset_global_chain(linear_chain(5));
  EXPECT_TRUE(canonical(*placeholder, hx('5'), 5));  // the tip itself
  EXPECT_TRUE(canonical(*placeholder, hx('2'), 2));
  EXPECT_FALSE(canonical(*placeholder, "", 2));
  EXPECT_FALSE(canonical(*placeholder, hx('9'), 5));  // another hash at the tip's slot
  EXPECT_FALSE(canonical(*placeholder, hx('2'), 3));
  EXPECT_FALSE(canonical(*placeholder, hx('6'), 6));
  EXPECT_EQ(log.count("[FINALIZE→BFT] Refusing finalized slot 6 hash 66666666 because local canonical tip slot 5 is "
                      "behind it"),
            1u);
  reset_global_chain();
  EXPECT_FALSE(canonical(*placeholder, hx('2'), 2));
  EXPECT_EQ(log.count("because local chain snapshot is empty"), 1u);
}

TEST_F(Canonical, TheDatabaseDecidesWhatTheWalkCannot) {
  auto db = open_engine_db(dir);
  auto engine = make_engine(db);
  auto chain = linear_chain(5);
  for (const auto& b : chain) store_block(*db, b);

  // A header-only tip stops the in-memory walk at once.
  auto header_tip = chain;
  header_tip.push_back(body_block(6, 6, hx('6'), hx('5')));
  header_tip.back().signature.clear();
  reset_global_chain(header_tip);
  EXPECT_FALSE(canonical(*make_engine(nullptr), hx('4'), 4));
  EXPECT_TRUE(canonical(*engine, hx('4'), 4));

  // A gap in memory: only the last two blocks are held.
  reset_global_chain({chain[3], chain[4]});
  EXPECT_FALSE(canonical(*make_engine(nullptr), hx('2'), 2));
  EXPECT_TRUE(canonical(*engine, hx('2'), 2));

  // A side-fork body in the database at the slot.
  test_support::CapturedLog log;
  store_block(*db, body_block(7, 3, hx('c'), hx('2')));
  reset_global_chain(chain);
  EXPECT_FALSE(canonical(*engine, hx('c'), 3));
  EXPECT_EQ(log.count("[FINALIZE→BFT] Block body for finalized slot 3 hash cccccccc exists at index 7 but is not on the "
                      "local canonical parent-linked path"),
            1u);
  EXPECT_FALSE(canonical(*engine, hx('d'), 3));
  EXPECT_EQ(log.count("[FINALIZE→BFT] Slot 3 hash dddddddd was not found in RocksDB and is not on the in-memory "
                      "canonical path"),
            1u);
}

TEST_F(Canonical, ABusyChainLockAnswersFalse) {
  auto state = reset_global_chain(linear_chain(3));
  auto engine = make_engine(nullptr);
  test_support::CapturedLog log;
  auto held = run(state->write());
  EXPECT_FALSE(canonical(*engine, hx('3'), 3));
  EXPECT_EQ(log.count("[FINALIZE→BFT] blockchain read timed out while checking finalized slot 3 hash 33333333"), 1u);
  EXPECT_EQ(log.count("because local chain snapshot is empty"), 1u);
}

}  // namespace
}  // namespace velta::vornic
