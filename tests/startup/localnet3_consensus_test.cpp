// Three localnet3 validators on loopback produce, take in each other's proposals over QUIC, vote
// on them and finalize the same blocks.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

std::string consensus_logs(const Localnet3Cluster& cluster) {
  std::string out;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    // The last lines of each log: enough to see where a node stands.
    const std::string text = cluster.log_text(n);
    std::size_t from = text.size();
    for (int lines = 0; lines < 200 && from > 0; ++lines) from = text.rfind('\n', from - 1);
    out += "===== validator " + std::to_string(n) + "\n" + text.substr(from == std::string::npos ? 0 : from);
  }
  return out;
}

std::optional<std::uint64_t> finalized_slot(const Localnet3Cluster& cluster, int n) {
  auto info = cluster.get_json(n, "/api/chain_info");
  if (!info || !info->contains("finalized_slot") || !(*info)["finalized_slot"].is_number_unsigned()) return std::nullopt;
  return (*info)["finalized_slot"].get<std::uint64_t>();
}

std::string block_field_at(const Localnet3Cluster& cluster, int n, std::uint64_t slot, const char* field) {
  auto block = cluster.get_json(n, "/block/" + std::to_string(slot));
  if (!block || !block->contains(field) || !(*block)[field].is_string()) return {};
  return (*block)[field].get<std::string>();
}

// The leaders of the finalized blocks node n holds in the 64 slots up to its finalized slot.
std::set<std::string> recent_finalized_leaders(const Localnet3Cluster& cluster, int n) {
  std::set<std::string> leaders;
  const std::uint64_t top = finalized_slot(cluster, n).value_or(0);
  for (std::uint64_t slot = top; slot > 0 && slot + 64 > top; --slot) {
    if (auto leader = block_field_at(cluster, n, slot, "leader_pubkey"); !leader.empty()) leaders.insert(leader);
  }
  return leaders;
}

std::string block_hash_at(const Localnet3Cluster& cluster, int n, std::uint64_t slot) {
  return block_field_at(cluster, n, slot, "blockhash");
}

// The rejoin and start-up-sync gates are switched off (MIN_PEERS=0): nothing feeds them yet.
// Production keeps its start-up grace for the peers' links: a first block that one validator
// misses while it still connects leaves the towers locked on different children of genesis,
// and nothing fetches a missed block yet.
TEST(Localnet3Consensus, ThreeValidatorsFinalizeTheSameBlocks) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start_all({"MIN_PEERS=0"}));
  // Finality moves on every node, past what one node's stake could reach alone.
  std::uint64_t first = 0;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return finalized_slot(cluster, n).value_or(0) > 0; }, std::chrono::seconds(240)))
        << consensus_logs(cluster);
    first = std::max(first, *finalized_slot(cluster, n));
  }
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return finalized_slot(cluster, n).value_or(0) > first; },
                                 std::chrono::seconds(240)))
        << consensus_logs(cluster);
  }
  // A slot all three have finalized holds the same block on each.
  std::uint64_t common = finalized_slot(cluster, 1).value_or(0);
  for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) common = std::min(common, finalized_slot(cluster, n).value_or(0));
  ASSERT_GT(common, 0u);
  std::optional<std::uint64_t> compared;
  // Leaders can skip slots: the newest of the last 64 that holds a block.
  for (std::uint64_t slot = common; slot > 0 && slot + 64 > common && !compared; --slot) {
    const std::string reference = block_hash_at(cluster, 1, slot);
    if (reference.empty()) continue;
    for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) {
      EXPECT_EQ(block_hash_at(cluster, n, slot), reference) << "slot " << slot << " on validator " << n;
    }
    compared = slot;
  }
  EXPECT_TRUE(compared) << consensus_logs(cluster);
  // Every validator's blocks reach the others and are finalized.
  EXPECT_TRUE(cluster.wait_for(1, [&] { return recent_finalized_leaders(cluster, 1).size() == 3; },
                               std::chrono::seconds(240)))
      << consensus_logs(cluster);
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    EXPECT_EQ(cluster.log_text(n).find("Block rejected"), std::string::npos) << "validator " << n;
  }
}

}  // namespace
}  // namespace velta::startup
