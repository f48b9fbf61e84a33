#include "api/slot_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velta::api {
namespace {

TEST(SlotProgress, Examples) {
  const struct {
    std::uint64_t current, height, last, finalized;
    std::uint64_t effective, open, ahead, skipped;
  } cases[] = {
      {100, 40, 90, 80, 100, 10, 0, 50},
      {90, 0, 100, 0, 100, 0, 10, 100},
      {10, 500, 20, 0, 20, 0, 10, 0},  // height above the slot: no wrap
      {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const nlohmann::json p = build_slot_progress(c.current, c.height, c.last, c.finalized);
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p["effective_observed_slot"], c.effective);
    EXPECT_EQ(p["open_slots_since_tip"], c.open);
    EXPECT_EQ(p["runtime_slot_ahead_of_tip"], c.open);
    EXPECT_EQ(p["materialized_tip_ahead_of_runtime"], c.ahead);
    EXPECT_EQ(p["skipped_slots_before_tip"], c.skipped);
    EXPECT_EQ(p["finalized_slot"], c.finalized);
    EXPECT_EQ(p["slot_height_same_domain"], false);
  }
  EXPECT_EQ(build_slot_progress(1, 2, 3, 4).dump().rfind("{\"block_height\":2,\"current_slot\":1,", 0), 0u);
}

}  // namespace
}  // namespace velta::api
