#include "api/canonical_anchor.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runtime/testing.hpp"
#include "support.hpp"

namespace velta::api {
namespace {

using test::body_block;
using test::hash_of;

// Stored blocks by hash; the walk follows slots downwards through the stored blocks.
struct FakeStore {
  std::map<std::string, blockchain::Block> blocks;
  std::vector<std::string> reads;

  void put(blockchain::Block b) { blocks[b.hash] = std::move(b); }

  AnchorStore store() {
    AnchorStore s;
    s.block_by_hash = [this](std::string hash) -> runtime::Task<std::optional<blockchain::Block>> {
      reads.push_back(hash);
      auto it = blocks.find(hash);
      if (it == blocks.end()) co_return std::nullopt;
      co_return it->second;
    };
    s.canonical_walk = [this](blockchain::Block start,
                              std::uint64_t min_slot) -> runtime::Task<std::vector<blockchain::Block>> {
      std::vector<blockchain::Block> out;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->second.slot <= start.slot && it->second.slot >= min_slot) out.push_back(it->second);
      }
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slot > b.slot; });
      co_return out;
    };
    return s;
  }
};

std::optional<CanonicalAnchor> anchor(test::ApiWorld& w, FakeStore& store) {
  return runtime::run_to_completion(
      find_canonical_anchor(w.chain_sources(), store.store(), std::chrono::milliseconds(50)));
}

// Finalized 1,000, current 1,010, table entries 980, 984 and 990 stored with bodies.
void standard_world(test::ApiWorld& w, FakeStore& store) {
  auto g = *w.chain->try_write();
  g->current_slot = 1010;
  g->finalized_slot = 1000;
  for (std::uint64_t slot : {980, 984, 990}) {
    g->finalized_hashes[slot] = hash_of(slot);
    store.put(body_block(slot, slot));
  }
}

TEST(CanonicalAnchor, CeilingWindowAndBodyRule) {
  {
    test::ApiWorld w;
    FakeStore store;
    standard_world(w, store);
    EXPECT_EQ(anchor(w, store), (CanonicalAnchor{hash_of(984), 984}));
  }
  {
    test::ApiWorld w;
    FakeStore store;
    standard_world(w, store);
    store.blocks[hash_of(984)].is_snapshot_stub = true;
    EXPECT_EQ(anchor(w, store), (CanonicalAnchor{hash_of(980), 980}));
  }
  {
    test::ApiWorld w;
    FakeStore store;
    (*w.chain->try_write())->finalized_slot = 10;
    (*w.chain->try_write())->finalized_hashes[10] = hash_of(10);
    store.put(body_block(10, 10));
    EXPECT_EQ(anchor(w, store), (CanonicalAnchor{hash_of(10), 10}));
  }
  for (const auto& [slot, inside] : {std::pair{2951u, false}, std::pair{2952u, true}}) {
    test::ApiWorld w;
    FakeStore store;
    {
      auto g = *w.chain->try_write();
      g->current_slot = 5000;
      g->finalized_slot = 4000;
      g->finalized_hashes[slot] = hash_of(slot);
    }
    store.put(body_block(slot, slot));
    EXPECT_EQ(anchor(w, store).has_value(), inside) << slot;
  }
}

// With no slot manager, the chain alone tells the current slot: an old stored entry (genesis) is
// no anchor once the chain is far past it, even when newer entries are not stored yet.
TEST(CanonicalAnchor, TheChainsSlotAloneKeepsOldEntriesOut) {
  test::ApiWorld w;
  FakeStore store;
  {
    auto g = *w.chain->try_write();
    g->chain.push_back(body_block(9'000, 9'000));
    g->finalized_slot = 8'990;
    g->finalized_hashes[0] = hash_of(0);
    g->finalized_hashes[8'900] = hash_of(8'900);  // not stored yet
  }
  store.put(body_block(0, 0));
  EXPECT_EQ(anchor(w, store), std::nullopt);
}

TEST(CanonicalAnchor, TheFinalizedHintAloneKeepsGenesisOut) {
  // The chain holds only genesis and knows no current slot; the engine finalized slot 9,000.
  test::ApiWorld w;
  FakeStore store;
  (*w.chain->try_write())->finalized_hashes[0] = hash_of(0);
  store.put(body_block(0, 0));
  for (std::uint64_t slot : {8'998, 8'999, 9'000}) store.put(body_block(slot, slot));
  w.finalize(9'000, hash_of(9'000));
  EXPECT_EQ(anchor(w, store), std::nullopt);
}

TEST(CanonicalAnchor, HintBeforeAnEqualSlotTableEntry) {
  test::ApiWorld w;
  FakeStore store;
  {
    auto g = *w.chain->try_write();
    g->current_slot = 40;
    g->finalized_slot = 40;
    g->finalized_hashes[20] = "table20";
  }
  w.finalize(20, "hint20");
  store.put(body_block(20, 20, "table20"));
  store.put(body_block(20, 20, "hint20"));
  // F = 40 gives a ceiling of 24: both slot-20 candidates are admissible.
  const auto found = anchor(w, store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hash, "hint20");
  ASSERT_FALSE(store.reads.empty());
  EXPECT_EQ(store.reads.front(), "hint20");
}

TEST(CanonicalAnchor, NoDatabaseAndTheWalkFromTheHint) {
  test::ApiWorld w;
  FakeStore store;
  standard_world(w, store);
  EXPECT_FALSE(runtime::run_to_completion(
      find_canonical_anchor(w.chain_sources(), AnchorStore{}, std::chrono::milliseconds(50))));

  // Only the engine's hint: the walk yields the newest ancestor at least 16 slots below it.
  test::ApiWorld hinted;
  FakeStore chain_store;
  (*hinted.chain->try_write())->current_slot = 100;
  for (std::uint64_t slot = 70; slot <= 100; slot += 3) chain_store.put(body_block(slot, slot));
  hinted.finalize(100, hash_of(100));
  EXPECT_EQ(anchor(hinted, chain_store), (CanonicalAnchor{hash_of(82), 82}));
}

}  // namespace
}  // namespace velta::api
