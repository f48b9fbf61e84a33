// RECENT_HASHES: de-duplication, order, the 2048-slot horizon seen from the back and the cap.
#include <gtest/gtest.h>

#include <vector>

#include "blockchain/state/recent_hashes.hpp"

namespace velta::blockchain {
namespace {

Hash32 h(std::uint8_t n) {
  Hash32 x{};
  x.fill(n);
  return x;
}

std::vector<std::uint64_t> slots_of(const RecentHashWindow& w) {
  std::vector<std::uint64_t> out;
  for (const auto& e : w.entries()) out.push_back(e.slot);
  return out;
}

TEST(RecentHashes, EqualPairsCollapseToTheFront) {
  RecentHashWindow w;
  w.record(h(1), 10);
  EXPECT_EQ(w.entries(), (std::vector<RecentHash>{{h(1), 10}}));
  w.record(h(1), 10);
  EXPECT_EQ(w.size(), 1u);
  w.record(h(2), 10);
  w.record(h(1), 10);
  EXPECT_EQ(w.entries(), (std::vector<RecentHash>{{h(1), 10}, {h(2), 10}}));
  w.record(h(1), 11);  // same hash, other slot: a new entry
  EXPECT_EQ(w.size(), 3u);
}

TEST(RecentHashes, HorizonAndCap) {
  RecentHashWindow one_per_slot;
  for (std::uint64_t s = 0; s <= 3000; ++s) one_per_slot.record(h(static_cast<std::uint8_t>(s)), s);
  const auto slots = slots_of(one_per_slot);
  ASSERT_EQ(slots.size(), 2049u);
  EXPECT_EQ(slots.front(), 3000u);
  EXPECT_EQ(slots.back(), 952u);

  RecentHashWindow two_per_slot;
  for (std::uint64_t s = 0; s <= 2000; ++s) {
    two_per_slot.record(h(1), s);
    two_per_slot.record(h(2), s);
  }
  const auto capped = slots_of(two_per_slot);
  ASSERT_EQ(capped.size(), 2064u);
  EXPECT_EQ(capped.back(), 969u);

  RecentHashWindow edge;
  edge.record(h(1), 100);
  edge.record(h(2), 2148);  // exactly 2048 above: stays
  EXPECT_EQ(edge.size(), 2u);
  edge.record(h(3), 2149);  // 2049 above the back: removed
  EXPECT_EQ(slots_of(edge), (std::vector<std::uint64_t>{2149, 2148}));
}

TEST(RecentHashes, OnlyTheBackIsExamined) {
  RecentHashWindow w;
  w.record(h(0xA), 5000);
  w.record(h(0xB), 100);
  w.record(h(0xC), 5001);
  EXPECT_EQ(slots_of(w), (std::vector<std::uint64_t>{5001, 100, 5000}));
  w.record(h(0xD), 7049);
  EXPECT_EQ(w.entries(), (std::vector<RecentHash>{{h(0xD), 7049}, {h(0xC), 5001}}));
  w.record(h(0xE), 3);  // below every slot: the horizon removes nothing
  EXPECT_EQ(w.size(), 3u);
}

}  // namespace
}  // namespace velta::blockchain
