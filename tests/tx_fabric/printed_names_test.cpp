#include <gtest/gtest.h>

#include "tx_fabric/fabric_types.hpp"
#include "tx_fabric/pre_validated_tx.hpp"

namespace velta::tx_fabric {
namespace {

TEST(PrintedNames, LanesAndForwardTiersInVariantOrder) {
  std::vector<std::string_view> lanes;
  for (std::size_t i = 0; i < kLaneCount; ++i) lanes.push_back(lane_name(static_cast<FabricLane>(i)));
  EXPECT_EQ(lanes, (std::vector<std::string_view>{"System", "Validator", "Governance", "Contract", "Payment", "Bulk"}));
  std::vector<std::string_view> tiers;
  for (std::uint32_t i = 0; i < compact_variant_count(ForwardPriority{}); ++i) {
    tiers.push_back(forward_priority_name(static_cast<ForwardPriority>(i)));
  }
  EXPECT_EQ(tiers, (std::vector<std::string_view>{"Standard", "Elevated", "High", "Critical"}));
}

}  // namespace
}  // namespace velta::tx_fabric
