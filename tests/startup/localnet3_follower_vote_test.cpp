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

std::optional<nlohmann::json> recent_votes(const Localnet3Cluster& cluster, int n) {
  const auto consensus = static_cast<std::uint16_t>(cluster.http_port(n) + 1);
  return test_support::http_get_json(consensus, "/consensus/votes/recent?limit=200");
}

// Production keeps its start-up grace so every validator is linked before the first block (see
// the finality test).
TEST(Localnet3FollowerVote, OneOwnVotePerSlotAndFinalityWithEveryLeader) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start_all());
  // Finality moves well past its start on every node, and every validator led a finalized block.
  const auto first = cluster.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster.log_tails();
  ASSERT_TRUE(cluster.wait_for_finality_past(*first + 11, {1, 2, 3})) << cluster.log_tails();
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    EXPECT_TRUE(cluster.wait_for(n, [&] { return cluster.recent_finalized_leaders(n).size() == 3; },
                                 std::chrono::seconds(240)))
        << "validator " << n;
  }
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    auto view = recent_votes(cluster, n);
    ASSERT_TRUE(view && view->contains("recent")) << "validator " << n;
    const std::uint64_t finalized = cluster.finalized_slot(n).value_or(0);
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
