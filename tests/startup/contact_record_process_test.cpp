// Three localnet3 validators publish signed contact records for their loopback endpoints, list
// each other at those addresses, and a validator restarted without configured peers is linked
// again by the two others from their own records.
#include <gtest/gtest.h>

#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

std::vector<std::string> loopback_endpoint(const Localnet3Cluster& cluster, int n) {
  return {"NODE_IP=127.0.0.1", "PUBLIC_ENDPOINT=127.0.0.1:" + std::to_string(cluster.udp_port(n)) + ":" +
                                   std::to_string(cluster.quic_port(n))};
}

// Whether node n's health reply lists a peer at node m's loopback QUIC and UDP addresses.
bool lists_peer_at(const Localnet3Cluster& cluster, int n, int m) {
  auto health = cluster.get_json(n, "/api/health");
  if (!health || !health->contains("peers")) return false;
  const std::string quic = "127.0.0.1:" + std::to_string(cluster.quic_port(m));
  const std::string udp = "127.0.0.1:" + std::to_string(cluster.udp_port(m));
  for (const auto& peer : (*health)["peers"]["sample"]) {
    if (peer.value("quic", nlohmann::json()) == quic && peer.value("udp", nlohmann::json()) == udp) return true;
  }
  return false;
}

TEST(Localnet3ContactRecords, LoopbackRecordsArePublishedAndARestartedValidatorIsLinkedAgain) {
  Localnet3Cluster cluster;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) ASSERT_TRUE(cluster.start(n, loopback_endpoint(cluster, n)));
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for_log(n, "🌐 ContactInfo broadcast: direct endpoint changed to 127.0.0.1"))
        << cluster.logs_with_peers();
    EXPECT_NE(cluster.log_text(n).find("🌐 [NET-AUTOPILOT] Signed ContactInfo publisher started"), std::string::npos);
    EXPECT_TRUE(cluster.wait_for_log(n, "📣 Advertised Address: 127.0.0.1:" + std::to_string(cluster.udp_port(n))));
  }
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) == 2; })) << cluster.logs_with_peers();
    for (int m = 1; m <= Localnet3Cluster::kNodes; ++m) {
      if (m == n) continue;
      EXPECT_TRUE(cluster.wait_for(n, [&] { return lists_peer_at(cluster, n, m); }))
          << "validator " << n << " does not list validator " << m << "\n" << cluster.logs_with_peers();
    }
  }

  // Validator 3 comes back knowing no peer from its configuration: the others link it again.
  cluster.stop(3);
  cluster.config(3)["local_peers"] = nlohmann::json::array();
  cluster.write_config(3);
  ASSERT_TRUE(cluster.start(3, loopback_endpoint(cluster, 3)));
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) == 2; })) << cluster.logs_with_peers();
  }
}

}  // namespace
}  // namespace velta::startup
