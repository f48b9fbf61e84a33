// Localnet3 validators link up over QUIC on loopback: a lone validator's production waits for a
// validator peer, the second validator's link pins the first one's certificate, and three link to
// each other, pin each other, link again after one is killed and restarted, and stop cleanly.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

constexpr const char* kPinMismatch = "TOFU pin mismatch";

// The fingerprints node n has pinned.
std::set<std::string> pinned(const Localnet3Cluster& cluster, int n) {
  std::set<std::string> out;
  for (const auto& [key, fingerprint] : cluster.pins(n)) out.insert(fingerprint);
  return out;
}

std::string all_logs(const Localnet3Cluster& cluster) { return cluster.logs_with_peers(); }

TEST(Localnet3Quic, ALoneValidatorWaitsForAValidatorPeerAndTheOneThatLinksIsPinned) {
  Localnet3Cluster cluster;
  ASSERT_TRUE(cluster.start(1));
  // Alone, validator 1 may not produce: it has no validator peer.
  ASSERT_TRUE(cluster.wait_for_log(1, "Blocked by validator peer count")) << cluster.log_text(1);
  ASSERT_TRUE(cluster.start(2));
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) >= 1; })) << all_logs(cluster);
  }
  // Validator 2 dials validator 1 from its configured peers and pins its certificate.
  const std::string first = cluster.certificate_fingerprint(1);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(cluster.wait_for(2, [&] { return pinned(cluster, 2).contains(first); })) << all_logs(cluster);
  EXPECT_EQ(all_logs(cluster).find(kPinMismatch), std::string::npos) << all_logs(cluster);
}

TEST(Localnet3Quic, ThreeValidatorsLinkAndPinEachOtherAndARestartedOneLinksAgain) {
  Localnet3Cluster cluster;
  ASSERT_TRUE(cluster.start_all());
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) == 2; })) << all_logs(cluster);
  }
  // Each holds the certificates of both others in its pin file.
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    for (int other = 1; other <= Localnet3Cluster::kNodes; ++other) {
      if (other == n) continue;
      const std::string fingerprint = cluster.certificate_fingerprint(other);
      ASSERT_FALSE(fingerprint.empty());
      EXPECT_TRUE(cluster.wait_for(n, [&] { return pinned(cluster, n).contains(fingerprint); }))
          << "validator " << n << " lacks the pin of validator " << other << "\n" << all_logs(cluster);
    }
  }
  // Killed and started again on its folder, validator 3 links to both again with the same pins.
  cluster.kill(3);
  ASSERT_TRUE(cluster.start(3));
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return cluster.connected_peers(n).value_or(0) == 2; })) << all_logs(cluster);
  }
  EXPECT_EQ(all_logs(cluster).find(kPinMismatch), std::string::npos) << all_logs(cluster);
  // Linked validators stop cleanly on SIGTERM, one after another.
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    const test_support::Exit ended = cluster.stop(n);
    EXPECT_EQ(ended.status, 0) << "validator " << n << "\n" << ended.output;
    EXPECT_EQ(ended.output.find("NODE PANIC"), std::string::npos) << "validator " << n << "\n" << ended.output;
  }
}

}  // namespace
}  // namespace velta::startup
