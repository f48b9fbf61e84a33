// Localnet3 validators serve the consensus relay routes on their HTTP port plus one: the recent
// votes view lists every validator for finalized slots, and votes relayed over HTTP are admitted
// beside the QUIC and UDP paths.
#include <gtest/gtest.h>

#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

std::string relay_logs(const Localnet3Cluster& cluster) {
  std::string out;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    out += "===== validator " + std::to_string(n) + "\n" + cluster.log_text(n);
  }
  return out;
}

// A finalized slot of the recent-votes view that every validator signed.
bool finalized_slot_signed_by_all(const nlohmann::json& view, std::uint64_t finalized) {
  if (!view.contains("recent")) return false;
  for (const auto& entry : view["recent"]) {
    if (entry["slot"].get<std::uint64_t>() <= finalized && entry["quorum_reached"].get<bool>() &&
        entry["signers"].size() == static_cast<std::size_t>(Localnet3Cluster::kNodes)) {
      return true;
    }
  }
  return false;
}

TEST(Localnet3Relay, EachValidatorServesTheRelayRoutesOnItsConsensusPort) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0", "SPDLOG_LEVEL=info,velta_blockchain::vornic=debug"};
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    std::string peers;
    for (int m = 1; m <= Localnet3Cluster::kNodes; ++m) {
      if (m == n) continue;
      if (!peers.empty()) peers += ",";
      peers += "127.0.0.1:" + std::to_string(cluster.http_port(m) + 1);
    }
    ASSERT_TRUE(cluster.start(n, {"VELTA_HTTP_VOTE_RELAY_PEERS=" + peers}));
  }
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    const std::uint16_t consensus = static_cast<std::uint16_t>(cluster.http_port(n) + 1);
    std::optional<nlohmann::json> recent;
    ASSERT_TRUE(cluster.wait_for(n, [&] {
      recent = test_support::http_get_json(consensus, "/consensus/votes/recent");
      return recent && recent->value("registered_validator_count", 0) == Localnet3Cluster::kNodes;
    })) << relay_logs(cluster);
    EXPECT_EQ((*recent)["status"], "ok");
    EXPECT_TRUE(cluster.log_text(n).find("[CONSENSUS-PORT] Dedicated consensus HTTP server listening on 0.0.0.0:" +
                                         std::to_string(consensus)) != std::string::npos);
    // Only the relay routes live there.
    EXPECT_FALSE(test_support::http_get_json(consensus, "/api/health"));
  }
  const auto first = cluster.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster.log_tails();
  ASSERT_TRUE(cluster.wait_for_finality_past(*first + 5, {1, 2, 3})) << cluster.log_tails();
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    const std::uint16_t consensus = static_cast<std::uint16_t>(cluster.http_port(n) + 1);
    std::optional<nlohmann::json> recent;
    EXPECT_TRUE(cluster.wait_for(n, [&] {
      recent = test_support::http_get_json(consensus, "/consensus/votes/recent?limit=200");
      return recent && finalized_slot_signed_by_all(*recent, cluster.finalized_slot(n).value_or(0));
    })) << "validator " << n << ": " << (recent ? recent->dump() : std::string("no reply"));
    // The other validators' votes also came in through the HTTP relay route.
    EXPECT_TRUE(cluster.wait_for_log(n, "source=VOTE-RELAY)"))
        << "validator " << n;
  }
}

}  // namespace
}  // namespace velta::startup
