// The three insert paths: normal insert with body upgrade and slot conflicts, finalized push,
// replay append; and a property test over random sequences of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "blockchain/genesis_block.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_notifications.hpp"
#include "blockchain/state/recent_hashes.hpp"
#include "blockchain/state/state_flags.hpp"
#include "support.hpp"
#include "util/base58.hpp"

namespace velta::blockchain::test {
namespace {

// Blocks 0..tip replayed in order, slot = index, hashes in `space`.
void replay_linear(const ChainWriteGuard& w, std::uint64_t tip, std::uint64_t space) {
  for (std::uint64_t i = 0; i <= tip; ++i) {
    append_replayed_block(w, body_block(i, i, hex_hash(i, space), i == 0 ? std::string(64, '0') : hex_hash(i - 1, space)));
  }
}

class InsertTest : public ::testing::Test {
 protected:
  void SetUp() override { take_emergency_resync_request(); }
  void TearDown() override {
    take_emergency_resync_request();
    set_slot_leader_source({});
    set_chain_notification_hub({});
  }
  ChainFixture f;
};

TEST_F(InsertTest, HeaderOnlyIsRefusedEvenOnAFreeSlot) {
  replay_linear(f.write(), 100, 10);
  CapturedLog log;
  EXPECT_FALSE(add_block_to_chain(f.write(), header_only(body_block(101, 101, hex_hash(101, 10), hex_hash(100, 10)))));
  EXPECT_TRUE(log.contains("[CHAIN] Refusing to append proposal header as a materialized block: slot=101 hash=00000000"));
  EXPECT_EQ(f.read()->chain.size(), 101u);
}

TEST_F(InsertTest, PlaceholderIsUpgradedInPlaceAndDuplicatesRefused) {
  {
    auto w = f.write();
    replay_linear(w, 99, 11);
    append_replayed_block(w, header_only(body_block(100, 100, hex_hash(100, 11), hex_hash(99, 11))));
  }
  CapturedLog log;
  Block full = body_block(555, 100, hex_hash(100, 11), hex_hash(99, 11));
  full.signature = "sig";
  EXPECT_TRUE(add_block_to_chain(f.write(), full));
  EXPECT_TRUE(log.contains("[CHAIN BODY-UPGRADE] Replaced sparse same-hash entry at slot 100 index 100"));
  {
    auto r = f.read();
    EXPECT_EQ(r->chain.size(), 101u);
    EXPECT_EQ(r->chain.back().index, 100u);
    EXPECT_EQ(r->chain.back().signature, "sig");
    EXPECT_EQ(r->slot_positions.at(100), 100u);
  }
  EXPECT_FALSE(add_block_to_chain(f.write(), full));
  EXPECT_TRUE(log.contains("[CHAIN] Duplicate block hash 00000000 already in chain — skipping"));
  // A stub never upgrades anything.
  Block stub = full;
  stub.is_snapshot_stub = true;
  EXPECT_FALSE(add_block_to_chain(f.write(), stub));
}

TEST_F(InsertTest, SlotConflictWinnerByLeaderThenByHash) {
  const Ed25519PublicKey leader_key{7};
  const std::string leader = util::base58_encode(leader_key);
  replay_linear(f.write(), 60, 12);
  CapturedLog log;
  // No leader: the smaller hash wins. The existing block at slot 50 has hash 0...0c...32.
  Block larger = body_block(50, 50, hex_hash(999, 12), hex_hash(49, 12));
  EXPECT_FALSE(add_block_to_chain(f.write(), larger));
  EXPECT_TRUE(log.contains("[CHAIN-DET] Slot 50 dedup: keeping existing"));
  EXPECT_TRUE(log.contains("leader=None"));
  EXPECT_FALSE(is_emergency_resync_requested());

  Block smaller = body_block(50, 50, hex_hash(1, 0), hex_hash(49, 12));
  EXPECT_FALSE(add_block_to_chain(f.write(), smaller));
  EXPECT_TRUE(log.contains("[CHAIN-DET] Slot 50 dedup: incoming wins over existing but requires reorg"));
  EXPECT_TRUE(is_emergency_resync_requested());
  EXPECT_EQ(log.count("[DIVERGENCE-ESCAPE-HATCH] Emergency resync REQUESTED: FIX-DET-3 deterministic per-slot block "
                      "replacement."),
            1u);

  // With a leader: the block naming it wins although its hash is larger; the resync request
  // is already pending, so no second escape-hatch line.
  set_slot_leader_source([&](std::uint64_t, const ValidatorList&) { return std::optional(leader_key); });
  larger.validator = leader;
  EXPECT_FALSE(add_block_to_chain(f.write(), larger));
  EXPECT_EQ(log.count("incoming wins over existing but requires reorg"), 2u);
  EXPECT_TRUE(log.contains("leader=Some(\"" + leader.substr(0, 8) + "\")"));
  EXPECT_EQ(log.count("[DIVERGENCE-ESCAPE-HATCH]"), 1u);
  EXPECT_EQ(f.read()->chain[50].hash, hex_hash(50, 12));  // unchanged
}

TEST_F(InsertTest, HeightConversionAndParentAndSlotChecks) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::uint64_t slot;
    bool tip_parent;
    bool appended;
    std::uint64_t final_index;
    const char* log;
  };
  const Case cases[] = {
      {"gap 2000 kept", 2101, 101, true, true, 2101, "(expected=101, gap=2000) -- accepting to sync height"},
      {"gap 2001 re-indexed", 2102, 101, true, true, 101, "index=2102 is 2001 ahead of expected -- re-indexing defensively"},
      {"below expected", 50, 101, true, true, 101, "index=50 below expected=101 -- re-index to avoid collision"},
      {"below expected, foreign parent", 50, 101, false, false, 0, "parent_known=false"},
      {"non-advancing slot", 101, 100, true, false, 0, "[CHAIN] Rejecting non-advancing child slot 100 <= tip slot 100"},
  };
  for (const auto& c : cases) {
    ChainFixture g;
    replay_linear(g.write(), 100, 13);
    g.write()->slot_positions.erase(100);  // the tip's slot has no entry: the slot check decides
    CapturedLog log;
    Block b = body_block(c.index, c.slot, hex_hash(5000, 13), c.tip_parent ? hex_hash(100, 13) : hex_hash(7, 99));
    EXPECT_EQ(add_block_to_chain(g.write(), b), c.appended) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    auto r = g.read();
    if (c.appended) {
      EXPECT_EQ(r->chain.back().index, c.final_index) << c.name;
      EXPECT_EQ(r->highest_index, c.final_index) << c.name;
      EXPECT_EQ(r->latest_block_hash, hex_hash(5000, 13)) << c.name;
    } else {
      EXPECT_EQ(r->chain.size(), 101u) << c.name;
    }
  }
}

TEST_F(InsertTest, EmptyChainGetsGenesisFirst) {
  std::vector<SlotNotification> slots;
  std::vector<BlockNotification> blocks;
  set_chain_notification_hub({[&](const SlotNotification& n) { slots.push_back(n); },
                              [&](const BlockNotification& n) { blocks.push_back(n); }});
  CapturedLog log;
  Block b = body_block(7, 3, hex_hash(7, 14), hex_hash(6, 14));  // parent unknown: not checked
  b.transactions.resize(2);
  f.write()->finalized_slot = 2;
  EXPECT_TRUE(add_block_to_chain(f.write(), b));
  EXPECT_TRUE(log.contains("[CHAIN] Block 7 (slot 3) arrived on empty chain — injecting canonical genesis first"));
  EXPECT_TRUE(log.contains("[CHAIN] Canonical genesis block injected"));
  EXPECT_TRUE(log.contains("[CHAIN REINDEX] Block slot=3 original_index=7 local_index=1"));
  auto r = f.read();
  ASSERT_EQ(r->chain.size(), 2u);
  EXPECT_EQ(r->chain.front(), canonical_genesis_block());
  EXPECT_EQ(r->chain.back().index, 1u);
  EXPECT_EQ(r->block_index_by_hash().at(canonical_genesis_block().hash), 0u);
  EXPECT_EQ(slots, (std::vector<SlotNotification>{{3, 2, 2}}));
  EXPECT_EQ(blocks, (std::vector<BlockNotification>{{3, hex_hash(7, 14), 2, 2}}));

  // Index 0 on an empty chain goes in unchanged; slot 0 announces parent slot 0.
  ChainFixture g;
  EXPECT_TRUE(add_block_to_chain(g.write(), body_block(0, 0, hex_hash(0, 14), "")));
  EXPECT_EQ(g.read()->chain.size(), 1u);
  EXPECT_EQ(slots.back(), (SlotNotification{0, 0, 0}));
}

TEST_F(InsertTest, FinalizedPushReplacesStubsAndChecksTheTipPath) {
  {
    auto w = f.write();
    replay_linear(w, 10, 15);
    // A side branch off block 5 becomes the tip.
    append_replayed_block(w, body_block(11, 11, hex_hash(77, 15), hex_hash(5, 15)));
  }
  CapturedLog log;
  EXPECT_TRUE(push_finalized_block_to_chain(f.write(), body_block(3, 3, hex_hash(3, 15), hex_hash(2, 15))));
  EXPECT_TRUE(log.contains("[FINALIZED CHAIN] Block slot=3 hash=00000000 already in chain; no-op"));
  EXPECT_FALSE(push_finalized_block_to_chain(f.write(), body_block(8, 8, hex_hash(8, 15), hex_hash(7, 15))));
  EXPECT_TRUE(log.contains("exists only off the local canonical tip path; explicit rollback/replay required"));

  ChainFixture g;
  {
    auto w = g.write();
    replay_linear(w, 4, 16);
    Block stub = body_block(5, 5, hex_hash(5, 16), hex_hash(4, 16));
    stub.is_snapshot_stub = true;
    append_replayed_block(w, stub);
  }
  EXPECT_TRUE(push_finalized_block_to_chain(g.write(), body_block(9, 5, hex_hash(5, 16), hex_hash(4, 16))));
  EXPECT_TRUE(log.contains("[FINALIZED BODY-UPGRADE] Replaced sparse same-hash entry at slot 5 index 5"));
  EXPECT_FALSE(g.read()->chain.back().is_snapshot_stub);
}

TEST_F(InsertTest, FinalizedPushRefusals) {
  struct Case {
    const char* name;
    std::uint64_t index;
    std::uint64_t slot;
    std::string parent;
    const char* log;
  };
  const std::string tip = hex_hash(10, 17);
  const Case cases[] = {
      {"gap 2000, parent not tip", 2011, 11, hex_hash(3, 17),
       "[FINALIZED CHAIN] Rejecting finalized block slot=11 hash=00000000 because parent 00000000 is not local tip "
       "00000000; commit pipeline must rollback first"},
      {"gap 2001 re-indexed, parent not tip", 2012, 11, hex_hash(3, 17),
       "[FINALIZED CHAIN] Refusing slot=11 hash=00000000 until parent is local tip"},
      {"same slot as tip", 11, 10, tip, "[FINALIZED CHAIN] Rejecting non-advancing child slot 10 <= chain tip slot 10 (index 10)"},
      {"slot held by another block", 11, 30, tip, "[FINALIZED CHAIN] Refusing to replace slot 30 without explicit reorg"},
      {"header only", 11, 11, tip, "[FINALIZED CHAIN] Refusing to commit proposal header without its body"},
  };
  for (const auto& c : cases) {
    ChainFixture g;
    {
      auto w = g.write();
      replay_linear(w, 9, 17);
      // An older block replayed out of order holds slot 30; the tip is block 10 at slot 10.
      append_replayed_block(w, body_block(20, 30, hex_hash(30, 17), hex_hash(9, 17)));
      append_replayed_block(w, body_block(10, 10, tip, hex_hash(9, 17)));
    }
    CapturedLog log;
    Block b = body_block(c.index, c.slot, hex_hash(500, 17), c.parent);
    if (std::string_view(c.name) == "header only") b = header_only(b);
    EXPECT_FALSE(push_finalized_block_to_chain(g.write(), b)) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_EQ(g.read()->chain.size(), 12u) << c.name;
  }
}

TEST_F(InsertTest, FinalizedPushOnEmptyChainNeedsTheGenesisParent) {
  CapturedLog log;
  const std::string genesis = canonical_genesis_block().hash;
  EXPECT_TRUE(push_finalized_block_to_chain(f.write(), body_block(0, 1, hex_hash(1, 18), genesis)));
  EXPECT_TRUE(log.contains("[FINALIZED CHAIN] Empty chain — injecting canonical genesis before finalized block (slot=1)"));
  EXPECT_TRUE(log.contains("[FINALIZED CHAIN] Adding finalized block index=1 slot=1 hash=00000000"));
  EXPECT_EQ(f.read()->chain.size(), 2u);
  EXPECT_TRUE(push_finalized_block_to_chain(f.write(), body_block(1, 1, hex_hash(1, 18), genesis)));  // on the path

  ChainFixture g;
  EXPECT_FALSE(push_finalized_block_to_chain(g.write(), body_block(0, 1, hex_hash(2, 18), hex_hash(0, 18))));
  EXPECT_EQ(g.read()->chain.size(), 1u);  // the genesis block stays
}

TEST_F(InsertTest, ReplayAppendsForeignParentsAndRecordsHashes) {
  auto w = f.write();
  EXPECT_FALSE(append_replayed_block(w, body_block(0, 70001, hex_hash(0, 19), "")));
  EXPECT_EQ(RECENT_HASHES().entries().front().slot, 70001u);
  CapturedLog log;
  EXPECT_TRUE(append_replayed_block(w, body_block(1, 70002, "not hex", hex_hash(9, 19))));
  EXPECT_TRUE(log.contains("[UNCHECKED] Block idx=1 slot=70002 has foreign parent"));
  EXPECT_EQ(RECENT_HASHES().entries().front(), (RecentHash{Hash32{}, 70002}));
  EXPECT_EQ(w->chain.size(), 2u);
  EXPECT_EQ(w->latest_block_hash, "not hex");
  const std::size_t before = RECENT_HASHES().size();
  append_replayed_block(w, body_block(2, 70003, "abcd", "not hex"));  // 2 bytes: nothing recorded
  EXPECT_EQ(RECENT_HASHES().entries().front().slot, 70002u);
  EXPECT_LE(RECENT_HASHES().size(), before);
  EXPECT_EQ(w->highest_index, 2u);
  EXPECT_GE(HIGHEST_BLOCK_INDEX.load(), 2u);
  EXPECT_GE(HIGHEST_BLOCK_SLOT.load(), 70003u);
}

// Random inserts, pushes, replays and trims keep the window's invariants.
TEST(ChainInsertProperty, WindowInvariantsHold) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    ChainFixture f;
    const Block genesis = canonical_genesis_block();
    append_replayed_block(f.write(), genesis);
    f.write()->window_limit = 24;
    std::uint64_t next_hash = 0;
    for (int step = 0; step < 1500; ++step) {
      auto w = f.write();
      const std::uint64_t before = w->highest_index;
      const Block& tip = w->chain.back();
      std::string parent = tip.hash;
      if (pick(5) == 0) parent = w->chain[pick(w->chain.size())].hash;
      std::uint64_t slot = tip.slot + pick(4);
      std::uint64_t index = tip.index + 1;
      switch (pick(4)) {
        case 0: index = tip.index > 3 ? tip.index - pick(4) : tip.index + 1; break;
        case 1: index = tip.index + 1 + pick(2500); break;
        default: break;
      }
      Block b = body_block(index, slot, hex_hash(++next_hash, 100 + seed), parent);
      switch (pick(10)) {
        case 0: b = header_only(b); break;
        case 1: b.is_snapshot_stub = true; break;
        case 2: b = w->chain[pick(w->chain.size())]; b.poh = "again"; break;  // a known hash
        default: break;
      }
      switch (pick(3)) {
        case 0: add_block_to_chain(w, std::move(b)); break;
        case 1: push_finalized_block_to_chain(w, std::move(b)); break;
        default:
          if (b.index != 0) append_replayed_block(w, std::move(b));
          break;
      }
      ASSERT_FALSE(w->chain.empty());
      ASSERT_LE(w->chain.size(), 24u);
      ASSERT_EQ(w->chain.front(), genesis) << "seed " << seed << " step " << step;
      std::uint64_t indexed_max = 0;
      for (const auto& [hash, idx] : w->block_index_by_hash()) indexed_max = std::max(indexed_max, idx);
      std::uint64_t window_max = 0;
      for (std::size_t i = 0; i < w->chain.size(); ++i) {
        window_max = std::max(window_max, w->chain[i].index);
        ASSERT_TRUE(w->block_index_by_hash().contains(w->chain[i].hash));
        auto pos = w->slot_positions.find(w->chain[i].slot);
        ASSERT_NE(pos, w->slot_positions.end());
        ASSERT_EQ(w->chain[pos->second].slot, w->chain[i].slot);
      }
      for (const auto& [s, pos] : w->slot_positions) {
        ASSERT_LT(pos, w->chain.size());
        ASSERT_EQ(w->chain[pos].slot, s);
      }
      ASSERT_EQ(w->highest_index, std::max({before, indexed_max, window_max})) << "seed " << seed << " step " << step;
      ASSERT_GE(HIGHEST_BLOCK_INDEX.load(), w->highest_index);
    }
    EXPECT_GT(f.read()->block_index_by_hash().size(), 300u) << "seed " << seed;  // the sequence did grow
  }
  take_emergency_resync_request();
}

}  // namespace
}  // namespace velta::blockchain::test
