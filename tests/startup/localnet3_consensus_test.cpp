// Three localnet3 validators on loopback produce, take in each other's proposals over QUIC, vote
// on them and finalize the same blocks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

// The production gates keep their defaults: each node's start-up sync completes with its first
// peer audit and the rejoin guard feeds the peer observations. Production keeps its start-up grace for the peers' links: a first block that one validator
// misses while it still connects leaves the towers locked on different children of genesis,
// and nothing fetches a missed block yet.
TEST(Localnet3Consensus, ThreeValidatorsFinalizeTheSameBlocks) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start_all());
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    EXPECT_TRUE(cluster.wait_for_log(n, "Initial peer audit found no slot/block backlog; startup sync complete"))
        << cluster.log_text(n);
  }
  // Finality moves on every node, past what one node's stake could reach alone.
  const auto first = cluster.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster.log_tails();
  ASSERT_TRUE(cluster.wait_for_finality_past(*first, {1, 2, 3})) << cluster.log_tails();
  // A slot all three have finalized holds the same block on each.
  std::uint64_t common = cluster.finalized_slot(1).value_or(0);
  for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) common = std::min(common, cluster.finalized_slot(n).value_or(0));
  ASSERT_GT(common, 0u);
  std::optional<std::uint64_t> compared;
  // Leaders can skip slots: the newest of the last 64 that holds a block.
  for (std::uint64_t slot = common; slot > 0 && slot + 64 > common && !compared; --slot) {
    const std::string reference = cluster.block_field(1, slot, "blockhash");
    if (reference.empty()) continue;
    for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) {
      EXPECT_EQ(cluster.block_field(n, slot, "blockhash"), reference) << "slot " << slot << " on validator " << n;
    }
    compared = slot;
  }
  EXPECT_TRUE(compared) << cluster.log_tails();
  // Every validator's blocks reach the others and are finalized.
  EXPECT_TRUE(cluster.wait_for(1, [&] { return cluster.recent_finalized_leaders(1).size() == 3; },
                               std::chrono::seconds(240)))
      << cluster.log_tails();
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    EXPECT_EQ(cluster.log_text(n).find("Block rejected"), std::string::npos) << "validator " << n;
  }
}

}  // namespace
}  // namespace velta::startup
