// Three localnet3 validators: the slot driver's follower path and the intake's vote path share
// one own vote per slot, and finality gathers more than one voter while every leader produces.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

std::string follower_logs(const Localnet3Cluster& cluster) {
  std::string out;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    out += "===== validator " + std::to_string(n) + "\n" + cluster.log_text(n);
  }
  return out;
}

std::uint64_t follower_finalized(const Localnet3Cluster& cluster, int n) {
  auto info = cluster.get_json(n, "/api/chain_info");
  if (!info || !info->contains("finalized_slot") || !(*info)["finalized_slot"].is_number_unsigned()) return 0;
  return (*info)["finalized_slot"].get<std::uint64_t>();
}

std::optional<nlohmann::json> recent_votes(const Localnet3Cluster& cluster, int n) {
  const auto consensus = static_cast<std::uint16_t>(cluster.http_port(n) + 1);
  return test_support::http_get_json(consensus, "/consensus/votes/recent?limit=200");
}

// The block leaders of the slots node n finalized: the leader_pubkey of each block up to `upto`.
std::set<std::string> finalized_leaders(const Localnet3Cluster& cluster, int n, std::uint64_t upto) {
  std::set<std::string> out;
  for (std::uint64_t slot = 1; slot <= upto; ++slot) {
    auto block = cluster.get_json(n, "/block/" + std::to_string(slot));
    if (block && block->contains("leader_pubkey") && (*block)["leader_pubkey"].is_string()) {
      out.insert((*block)["leader_pubkey"].get<std::string>());
    }
  }
  return out;
}

// DISABLED until three localnet3 validators finalize together (block production's gossip send
// and its parent choice are being fixed apart from this test).
TEST(Localnet3FollowerVote, DISABLED_OneOwnVotePerSlotAndFinalityWithEveryLeader) {
  Localnet3Cluster cluster;
  ASSERT_TRUE(cluster.start_all({"MIN_PEERS=0"}));
  // Finality moves well past its start on every node.
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return follower_finalized(cluster, n) >= 12; }, std::chrono::seconds(300)))
        << follower_logs(cluster);
  }
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    auto view = recent_votes(cluster, n);
    ASSERT_TRUE(view && view->contains("recent")) << "validator " << n;
    const std::uint64_t finalized = follower_finalized(cluster, n);
    bool finalized_seen = false;
    for (const auto& entry : (*view)["recent"]) {
      const auto slot = entry["slot"].get<std::uint64_t>();
      std::multiset<std::string> signers;
      for (const auto& s : entry["signers"]) signers.insert(s.get<std::string>());
      for (const auto& s : signers) EXPECT_EQ(signers.count(s), 1u) << "slot " << slot << " on validator " << n;
      if (slot <= finalized && entry["quorum_reached"].get<bool>()) {
        EXPECT_GE(signers.size(), 2u) << "slot " << slot << " on validator " << n;
        finalized_seen = true;
      }
    }
    EXPECT_TRUE(finalized_seen) << "validator " << n << ": " << view->dump();
    // Every validator led at least one finalized block.
    EXPECT_EQ(finalized_leaders(cluster, n, finalized).size(), 3u) << "validator " << n;
    // The follower path and the intake never both added this node's vote for one slot.
    const std::string log = cluster.log_text(n);
    std::map<std::string, int> added;
    for (std::size_t at = log.find("Added our vote for slot "); at != std::string::npos;
         at = log.find("Added our vote for slot ", at + 1)) {
      ++added[log.substr(at + 24, log.find(',', at) - at - 24)];
    }
    for (const auto& [slot, count] : added) EXPECT_EQ(count, 1) << "slot " << slot << " on validator " << n;
  }
}

}  // namespace
}  // namespace velta::startup
