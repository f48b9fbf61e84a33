// Validator liveness across three localnet3 processes: a validator stopped with SIGTERM is
// reported offline by the other two once its silence passes the offline limit while they keep
// finalizing the same blocks, and online again after it restarts; with two stopped, the last
// one's finality stands still.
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

// The slot of node n's slot clock (`GET /slot`).
std::uint64_t clock_slot(const Localnet3Cluster& cluster, int n) {
  auto reply = cluster.get_json(n, "/slot");
  return reply && reply->contains("slot") && (*reply)["slot"].is_number_unsigned() ? (*reply)["slot"].get<std::uint64_t>()
                                                                                      : 0;
}

TEST(Localnet3Liveness, AStoppedValidatorGoesOfflineOnTheOthersAndComesBack) {
  Localnet3Cluster cluster;
  // Production keeps its start-up grace so every validator is linked before the first block.
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  cluster.env.push_back("VALIDATOR_OFFLINE_AFTER_SECS=5");
  cluster.env.push_back("VALIDATOR_REFRESH_SECS=3");
  // The rejoin and start-up-sync gates stay off here: with them, the two validators left after
  // the stop can hold production on a fork the stopped one left, which only fork repair clears.
  cluster.env.push_back("MIN_PEERS=0");
  ASSERT_TRUE(cluster.start_all());
  const std::string third = localnet3_validator_key_text(3);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, true); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
  ASSERT_TRUE(cluster.wait_for(1, [&] { return cluster.finalized_slot(1).value_or(0) > 0; }, std::chrono::seconds(240)))
      << cluster.log_tails();
  cluster.stop(3);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, false); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
  // Two of three validators hold two thirds of the stake: finality goes on, on the same blocks.
  const std::uint64_t without_third = std::max(cluster.finalized_slot(1).value_or(0), cluster.finalized_slot(2).value_or(0));
  ASSERT_TRUE(cluster.wait_for_finality_past(without_third, {1, 2})) << cluster.log_tails();
  const std::uint64_t common = std::min(cluster.finalized_slot(1).value_or(0), cluster.finalized_slot(2).value_or(0));
  bool compared = false;
  for (std::uint64_t slot = common; slot > without_third && !compared; --slot) {
    const std::string reference = cluster.block_field(1, slot, "blockhash");
    if (reference.empty()) continue;
    EXPECT_EQ(cluster.block_field(2, slot, "blockhash"), reference) << "slot " << slot;
    compared = true;
  }
  EXPECT_TRUE(compared) << cluster.log_tails();
  ASSERT_TRUE(cluster.start(3));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(cluster.wait_for(n, [&] { return liveness_reported_online(cluster, n, third, true); }, std::chrono::seconds(240)))
        << cluster.log_text(n);
  }
  // One validator of three: its finality stands still while its slot clock runs on (a block
  // already voted by two may still land).
  cluster.stop(3);
  cluster.stop(2);
  const std::uint64_t alone = cluster.finalized_slot(1).value_or(0);
  ASSERT_TRUE(cluster.wait_for(1, [&] { return clock_slot(cluster, 1) > alone + 40; }, std::chrono::seconds(240)));
  const std::uint64_t settled = cluster.finalized_slot(1).value_or(0);
  ASSERT_TRUE(cluster.wait_for(1, [&] { return clock_slot(cluster, 1) > alone + 80; }, std::chrono::seconds(240)));
  EXPECT_EQ(cluster.finalized_slot(1).value_or(0), settled) << cluster.log_tails();
}

}  // namespace
}  // namespace velta::startup
