#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "sync/sync_status.hpp"

namespace velta::sync {
namespace {

TEST(SyncBacklogRegister, LastDecreaseMovesOnlyWhenTheValueFalls) {
  set_blocks_behind(50);
  EXPECT_EQ(blocks_behind(), 50u);
  EXPECT_EQ(sync_blocks_behind(), 50u);
  EXPECT_EQ(metrics::metric_cells().blocks_behind.load(), 50u);
  EXPECT_GT(blocks_behind_updated_at_secs(), 0u);
  EXPECT_EQ(sync_blocks_behind_estimate(), 50u);  // fresh

  const std::uint64_t decreased_before = blocks_behind_decreased_at_secs();
  set_blocks_behind(50);  // equal: update only
  EXPECT_EQ(blocks_behind_decreased_at_secs(), decreased_before);
  set_blocks_behind(60);  // higher: update only
  EXPECT_EQ(blocks_behind_decreased_at_secs(), decreased_before);
  set_blocks_behind(0);  // lower: both
  EXPECT_GT(blocks_behind_decreased_at_secs(), 0u);
  EXPECT_EQ(blocks_behind(), 0u);
}

}  // namespace
}  // namespace velta::sync
