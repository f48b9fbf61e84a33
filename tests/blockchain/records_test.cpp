#include <gtest/gtest.h>

#include "blockchain/block.hpp"
#include "blockchain/temporal_anchor.hpp"

namespace velta::blockchain {
namespace {

TEST(BlockV1, IntoBlockCopiesFieldsAndLeavesVrfProofAbsent) {
  BlockV1 v1;
  v1.index = 7;
  v1.hash = "h";
  v1.tick_count = 3;
  v1.temporal_anchor = TemporalAnchor{};
  v1.is_snapshot_stub = true;
  Block b = std::move(v1).into_block();
  EXPECT_EQ(b.index, 7u);
  EXPECT_EQ(b.hash, "h");
  EXPECT_EQ(b.tick_count, 3u);
  EXPECT_TRUE(b.temporal_anchor.has_value());
  EXPECT_TRUE(b.is_snapshot_stub);
  EXPECT_FALSE(b.vrf_proof.has_value());
}

}  // namespace
}  // namespace velta::blockchain
