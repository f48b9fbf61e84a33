// The verified-block registry: recording, the cap and its window, removal above a slot.
#include <gtest/gtest.h>

#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

TEST(VerifiedBlocks, RecordsOverwritesAndIgnoresMissingLinks) {
  VerifiedBlockRegistry reg;
  reg.record_verified_block(5, "h1", "");
  reg.record_verified_block(5, "", "p");
  EXPECT_EQ(reg.size(), 0u);
  reg.record_verified_block(5, "h1", "p1");
  reg.record_verified_block(6, "h1", "p2");
  EXPECT_EQ(reg.lookup("h1"), (VerifiedBlock{6, "p2"}));
  EXPECT_FALSE(reg.lookup("h2"));
}

TEST(VerifiedBlocks, TrimsBelowTheCallersWindowOnlyPastTheCap) {
  VerifiedBlockRegistry reg;
  for (std::uint64_t i = 0; i < VERIFIED_BLOCKS_CAP; ++i) reg.record_verified_block(i, "h" + std::to_string(i), "p");
  EXPECT_EQ(reg.size(), VERIFIED_BLOCKS_CAP);
  reg.record_verified_block(10'000, "new", "p");
  EXPECT_FALSE(reg.lookup("h5903"));
  EXPECT_TRUE(reg.lookup("h5904"));
  EXPECT_EQ(reg.size(), VERIFIED_BLOCKS_CAP - 5904 + 1);

  VerifiedBlockRegistry low;
  for (std::uint64_t i = 0; i <= VERIFIED_BLOCKS_CAP; ++i) low.record_verified_block(i % 100, "h" + std::to_string(i), "p");
  EXPECT_EQ(low.size(), VERIFIED_BLOCKS_CAP + 1);  // a slot below 4,096 sets threshold 0
}

TEST(VerifiedBlocks, RemovalAboveASlotKeepsTheSlot) {
  VerifiedBlockRegistry reg;
  for (std::uint64_t s = 1; s <= 10; ++s) reg.record_verified_block(s, "h" + std::to_string(s), "p");
  EXPECT_EQ(reg.prune_execution_markers_above(7), 3u);
  EXPECT_TRUE(reg.lookup("h7"));
  EXPECT_FALSE(reg.lookup("h8"));
  EXPECT_EQ(reg.size(), 7u);
}

}  // namespace
}  // namespace velta::vornic
