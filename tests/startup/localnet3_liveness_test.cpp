// Validator liveness across three localnet3 processes: a validator stopped with SIGTERM is
// reported offline by the other two once its silence passes the offline limit, and online
// again after it restarts.
#include <gtest/gtest.h>

#include <string>

#include "testing/node_process.hpp"
#include "util/base58.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

// The base58 public key of localnet3 validator n (the last 32 of the 64 key pair bytes).
std::string localnet3_validator_key_text(int n) {
  const auto path = test_support::node_process_fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "localnet3" /
                    ("validator" + std::to_string(n) + "_keypair.json");
  const auto bytes = nlohmann::json::parse(test_support::read_file(path))["keypair"].get<std::vector<std::uint8_t>>();
  return util::base58_encode(std::vector<std::uint8_t>(bytes.end() - 32, bytes.end()));
}

// The last refresh report line of node n for `key` says `online`.
bool liveness_reported_online(const Localnet3Cluster& cluster, int n, const std::string& key, bool online) {
  const std::string log = cluster.log_text(n);
  const std::string entry = ": " + key + " (stake: ";
  const auto at = log.rfind(entry);
  if (at == std::string::npos) return false;
  const auto end = log.find('\n', at);
  return log.substr(at, end - at).find(online ? "online: true)" : "online: false)") != std::string::npos;
}

TEST(Localnet3Liveness, AStoppedValidatorGoesOfflineOnTheOthersAndComesBack) {
  Localnet3Cluster cluster;
  cluster.env.push_back("VALIDATOR_OFFLINE_AFTER_SECS=5");
  cluster.env.push_back("VALIDATOR_REFRESH_SECS=3");
  cluster.env.push_back("MIN_PEERS=0");
  ASSERT_TRUE(cluster.start_all());
  const std::string third = localnet3_validator_key_text(3);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, true); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
  cluster.stop(3);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, false); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
  ASSERT_TRUE(cluster.start(3));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, true); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
}

}  // namespace
}  // namespace velta::startup
