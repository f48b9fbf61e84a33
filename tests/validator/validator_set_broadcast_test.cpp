#include "validator/validator_set_broadcast.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/clock.hpp"

namespace velta::validator {
namespace {

std::string json_zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

ValidatorInfo broadcast_entry(std::uint8_t first, std::uint64_t stake) {
  std::array<std::uint8_t, 32> key{};
  key[0] = first;
  return ValidatorInfo(key, stake, true, false, 0);
}

TEST(ValidatorSetBroadcast, SnapshotThenSyncWithTheExactTexts) {
  const std::string one = R"({"public_key":[1,)" + json_zeros(31) +
                          R"(],"stake":100,"is_online":true,"auto_stake_assigned":false,"slash_quarantine_until":0})";
  const std::string zero_key = R"({"public_key":[)" + json_zeros(32) +
                               R"(],"stake":0,"is_online":true,"auto_stake_assigned":false,"slash_quarantine_until":0})";
  struct Case {
    const char* name;
    ValidatorSet set;
    std::string list;
    std::string full;
    bool first_fails;
  };
  const Case cases[] = {
      {"empty set", {}, "[]", R"({"validators":[],"total_stake":0,"epoch":0})", false},
      {"three validators in epoch 7",
       {{broadcast_entry(1, 100), broadcast_entry(0, 0), broadcast_entry(1, 100)}, 300, 7},
       "[" + one + "," + zero_key + "," + one + "]",
       R"({"validators":[)" + one + "," + zero_key + "," + one + R"(],"total_stake":300,"epoch":7})",
       false},
      {"first send fails", {{broadcast_entry(1, 100)}, 100, 2}, "[" + one + "]",
       R"({"validators":[)" + one + R"(],"total_stake":100,"epoch":2})", true},
  };
  for (const auto& c : cases) {
    util::FakeWallClock clock;
    clock.set_unix_millis(1'234'567'000);
    util::ScopedWallClock scoped(clock);
    test_support::CapturedLog log;
    std::vector<network::GossipMessage> sent;
    const GossipSend send = [&](network::GossipMessage m) -> runtime::Task<Result<void, network::GossipError>> {
      sent.push_back(std::move(m));
      if (c.first_fails && sent.size() == 1) co_return Err(network::GossipError::no_peers_available());
      co_return Result<void, network::GossipError>{};
    };
    int ids = 0;
    const std::function<std::string()> node_id = [&] { return "node-" + std::to_string(++ids); };
    runtime::run_to_completion(broadcast_validator_set(c.set, send, node_id));

    ASSERT_EQ(sent.size(), 2u) << c.name;
    const auto& snapshot = std::get<network::gossip::ValidatorSetSnapshot>(sent[0].data);
    EXPECT_EQ(snapshot.validators_json, c.list) << c.name;
    EXPECT_EQ(snapshot.total_stake, c.set.total_stake);
    EXPECT_EQ(snapshot.epoch, c.set.epoch);
    const auto& sync = std::get<network::gossip::ValidatorSetSync>(sent[1].data);
    EXPECT_EQ(sync.validator_set, c.full) << c.name;
    EXPECT_EQ(sync.timestamp, 1'234'567u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i].protocol_version, 1);
      EXPECT_EQ(sent[i].ttl, 3);
      EXPECT_TRUE(sent[i].known_peers.empty());
      EXPECT_EQ(sent[i].sender, "node-" + std::to_string(i + 1));  // fetched for each message
    }
    EXPECT_TRUE(log.contains("[VALIDATOR BROADCAST] Broadcasting validator set snapshot (epoch=" +
                             std::to_string(c.set.epoch) + ")"));
    EXPECT_EQ(log.has("[VALIDATOR BROADCAST] Failed to broadcast validator set variant: No peers available for "
                      "gossip broadcast",
                      util::log::Level::error),
              c.first_fails)
        << c.name;
    EXPECT_TRUE(log.contains("[VALIDATOR BROADCAST] Snapshot broadcast complete (validators=" +
                             std::to_string(c.set.validators.size()) + ")"))
        << c.name;
  }
}

}  // namespace
}  // namespace velta::validator
