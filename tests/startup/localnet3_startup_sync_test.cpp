// Start-up sync on three localnet3 validators with the default production gates: all three
// stopped and started again on their folders resume their tips and finalize on; a validator
// started late takes the network's slot, reports its block gap and holds its own production
// back while the other two keep finalizing.
#include <gtest/gtest.h>

#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

constexpr const char* kAuditLine = "Initial peer audit found no slot/block backlog; startup sync complete";

std::uint64_t highest_finalized(const Localnet3Cluster& cluster) {
  std::uint64_t top = 0;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) top = std::max(top, cluster.finalized_slot(n).value_or(0));
  return top;
}

TEST(Localnet3StartupSync, AllThreeRestartedFinalizeOnFromTheirTips) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start_all());
  const auto first = cluster.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster.log_tails();
  ASSERT_TRUE(cluster.wait_for_finality_past(*first, {1, 2, 3})) << cluster.log_tails();
  const std::uint64_t before = highest_finalized(cluster);

  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    const test_support::Exit stopped = cluster.stop(n);
    EXPECT_EQ(stopped.status, 0) << stopped.output;
  }
  ASSERT_TRUE(cluster.start_all());
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    EXPECT_TRUE(cluster.wait_for_log(n, "Chain sync complete! Starting block production at height")) << cluster.log_text(n);
    EXPECT_EQ(cluster.log_text(n).find("Fresh database initialized"), std::string::npos);
  }
  EXPECT_TRUE(cluster.wait_for_finality_past(before, {1, 2, 3})) << cluster.log_tails();
}

TEST(Localnet3StartupSync, LateValidatorHoldsItsProductionBack) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start(1));
  ASSERT_TRUE(cluster.start(2));
  ASSERT_TRUE(cluster.wait_for(1, [&] { return cluster.finalized_slot(1).value_or(0) > 0; }, std::chrono::seconds(240)))
      << cluster.log_tails();
  ASSERT_TRUE(cluster.wait_for_finality_past(cluster.finalized_slot(1).value_or(0) + 8, {1, 2})) << cluster.log_tails();

  ASSERT_TRUE(cluster.start(3));
  const std::uint64_t network_at_start = cluster.finalized_slot(1).value_or(0);
  // Its slot clock stands at the network's slot, and its health report shows the block gap.
  ASSERT_TRUE(cluster.wait_for(3, [&] {
    auto slot = cluster.get_json(3, "/slot");
    return slot && test_support::json_u64(*slot, "slot") >= network_at_start;
  })) << cluster.log_text(3);
  ASSERT_TRUE(cluster.wait_for(3, [&] {
    auto health = cluster.get_json(3, "/api/health");
    return health && health->contains("sync") && test_support::json_u64((*health)["sync"], "blocks_behind") > 0;
  })) << cluster.log_text(3);

  // Nodes 1 and 2 finalize on; none of the blocks they finalize after node 3 came is node 3's.
  ASSERT_TRUE(cluster.wait_for_finality_past(network_at_start + 24, {1, 2})) << cluster.log_tails();
  const auto leaders = cluster.recent_finalized_leaders(1, 16);
  EXPECT_LE(leaders.size(), 2u);
  EXPECT_EQ(cluster.log_text(3).find(kAuditLine), std::string::npos) << cluster.log_text(3);
  EXPECT_TRUE(cluster.running(3));
}

}  // namespace
}  // namespace velta::startup
