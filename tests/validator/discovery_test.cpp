#include "network/memory_connection.hpp"
#include "validator/discovery.hpp"

#include <gtest/gtest.h>


#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "validator/stake.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using namespace std::chrono_literals;
using test::kMin;
using test::test_id;

// A store, a peer registry on a fake clock behind a gossip network, and a configuration file
// named by CONFIG_PATH once configure() wrote it.
class DiscoveryTest : public ::testing::Test {
 protected:
  void configure(std::vector<std::pair<std::string, std::uint64_t>> bootstrap, bool dynamic,
                 std::uint64_t min_stake = 0) {
    node::ValidatorDiscoveryConfig section;
    section.method = "bootstrap";
    section.allow_dynamic_validators = dynamic;
    section.min_stake_threshold = min_stake;
    for (auto& [id, stake] : bootstrap) section.bootstrap_validators.push_back(node::KnownValidator{id, stake, {}, {}});
    env_.set("CONFIG_PATH", test::write_discovery_config(dir_.path(), section));
  }
  // A peer record last active `idle` ago.
  void peer(const std::string& id, std::optional<std::string> bound, bool quic_state, bool open,
            runtime::Duration idle) {
    network::PeerInfo p(id, now_ - idle);
    p.validator_pubkey = std::move(bound);
    if (quic_state) {
      auto connection = network::make_memory_connection();
      if (!open) connection->close(0, "gone");
      p.quic_state = network::QuicPeerState{{}, connection, false};
    }
    peers_->peers().insert_or_assign(id, p);
  }
  std::vector<ValidatorInfo> run(std::string node_id = "me") {
    return runtime::run_to_completion(discover_validators(manager_, gossip_, std::move(node_id)));
  }

  test_support::ScopedEnv env_{{"CONFIG_PATH", std::nullopt},
                               {"AUTO_DISCOVER_VALIDATORS", std::nullopt},
                               {"ALLOW_RECENT_ACTIVITY_ONLINE", std::nullopt},
                               {"MIN_VALIDATOR_STAKE", std::nullopt}};
  test_support::TempDir dir_;
  test::TestStore store_;
  runtime::Clock::time_point now_ = runtime::Clock::now();
  std::shared_ptr<network::PeerManager> peers_ =
      std::make_shared<network::PeerManager>(nullptr, nullptr, [this] { return now_; });
  std::shared_ptr<network::GossipNetworkGDP> gossip_ =
      std::make_shared<network::GossipNetworkGDP>(nullptr, nullptr, peers_, nullptr);
  ValidatorSetManager manager_{store_.db, std::make_shared<SetLock>(), gossip_};
};

TEST_F(DiscoveryTest, TheBootstrapListReplacesTheRegisteredList) {
  ASSERT_TRUE(ensure_validator_registered_now(*store_.db, test_id(4)));
  configure({{test_id(2), 5 * kMin}, {test_id(3), 6 * kMin}}, false);
  test_support::CapturedLog log;
  const auto result = run();
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].public_key, test::test_key(2));
  EXPECT_EQ(result[0].stake, 5 * kMin);  // seeded from the bootstrap list
  EXPECT_EQ(result[1].stake, 6 * kMin);
  EXPECT_FALSE(result[0].is_online);
  EXPECT_FALSE(result[0].last_seen);
  EXPECT_TRUE(log.contains("[CONFIG DISCOVERY] Using 2 config-based validators, skipping database discovery"));
  EXPECT_FALSE(log.contains("[DATABASE DISCOVERY]"));
  EXPECT_TRUE(log.contains("[STATIC DISCOVERY] Dynamic validator discovery disabled, using bootstrap-only"));
  EXPECT_TRUE(log.contains("[VALIDATOR DISCOVERY] Found 0 additional connected validators with stake"));
  // A non-genesis validator cannot raise its stored stake: the seed is used, not stored.
  EXPECT_TRUE(log.contains("GENESIS-SEED: Failed to persist initial stake for " + test_id(2).substr(0, 12)));
}

TEST_F(DiscoveryTest, RegisteredValidatorsWithoutConfiguration) {
  ASSERT_TRUE(ensure_validator_registered_now(*store_.db, test_id(4)));
  test_support::CapturedLog log;
  const auto result = run();
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0].public_key, test::test_key(4));
  EXPECT_EQ(result[0].stake, 0U);
  EXPECT_TRUE(log.contains("[DATABASE DISCOVERY] Found 1 registered validators via replay mechanism"));
  EXPECT_TRUE(log.contains("Including ZERO-stake validator candidate " + test_id(4).substr(0, 12)));
}

TEST_F(DiscoveryTest, ARepeatedBootstrapIdSeedsWithItsFirstStake) {
  configure({{test_id(2), 10 * kMin}, {test_id(2), 20 * kMin}}, false);
  test_support::CapturedLog log;
  const auto result = run();
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].stake, 10 * kMin);
  EXPECT_EQ(result[1].stake, 10 * kMin);
  EXPECT_EQ(log.count("GENESIS-SEED: Seeding initial stake 10000000000 for " + test_id(2).substr(0, 12)), 2U);
}

TEST_F(DiscoveryTest, StakesBelowTheMinimumAndUndecodableIds) {
  configure({{test_id(2), kMin - 1}, {"1", 5 * kMin}}, false);
  test_support::CapturedLog log;
  const auto result = run();
  ASSERT_EQ(result.size(), 1U);  // "1" decodes to one byte: dropped silently
  EXPECT_EQ(result[0].stake, 0U);
  EXPECT_TRUE(log.contains(fmt::format("[VALIDATOR DISCOVERY] {} has stake {} below consensus minimum {}; keeping as "
                                       "observer/non-voting",
                                       test_id(2).substr(0, 12), kMin - 1, kMin)));
  EXPECT_TRUE(log.contains("Including ZERO-stake validator candidate"));
}

TEST_F(DiscoveryTest, SelfAsSoleProvisionalValidator) {
  test::TestGenesis genesis({{1, 5 * kMin}});
  struct Case {
    std::optional<std::string> auto_discover;
    bool self;
  };
  for (const auto& c : {Case{std::nullopt, true}, Case{"YES", true}, Case{"false", false}, Case{"0", false},
                        Case{"no", false}, Case{"True", false}}) {
    SCOPED_TRACE(c.auto_discover.value_or("unset"));
    env_.set("AUTO_DISCOVER_VALIDATORS", c.auto_discover);
    const auto result = run(test_id(1));
    ASSERT_EQ(result.size(), c.self ? 1U : 0U);
    if (!c.self) continue;
    EXPECT_TRUE(result[0].is_online);  // this node is always online, even without peers
    EXPECT_TRUE(result[0].last_seen);
    EXPECT_EQ(result[0].stake, 5 * kMin);
  }
}

TEST_F(DiscoveryTest, OnlineFromQuicAndRecentActivity) {
  configure({{test_id(2), 5 * kMin}}, false);
  struct Case {
    runtime::Duration idle;
    std::optional<std::string> allow_recent;
    bool online;
  };
  const Case cases[] = {
      {30s, "false", true},   // 30.000 s counts as live QUIC
      {30001ms, "false", false},
      {30001ms, std::nullopt, true},  // still recent
      {30001ms, "TRUE", true},
      {45s, std::nullopt, true},
      {45001ms, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.idle).count());
    env_.set("ALLOW_RECENT_ACTIVITY_ONLINE", c.allow_recent);
    peers_->peers().clear();
    peer("node-b", test_id(2), true, true, c.idle);
    const auto result = run();
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result[0].is_online, c.online);
  }
}

TEST(DiscoveryLiveness, TwoRecordsOfOneKeyInBothOrders) {
  const std::string key = test_id(2);
  const PeerLiveness live_40{"a", key, true, true, 40s};
  const PeerLiveness stateless_5{"b", key, false, false, 5s};
  auto forward = discovery_liveness({live_40, stateless_5});
  EXPECT_TRUE(forward.quic.contains(key));
  EXPECT_TRUE(forward.recent.contains(key));
  auto backward = discovery_liveness({stateless_5, live_40});
  EXPECT_FALSE(backward.quic.contains(key));
  EXPECT_TRUE(backward.recent.contains(key));
  // Without QUIC state a recent record is a phantom.
  EXPECT_TRUE(discovery_liveness({PeerLiveness{"c", std::nullopt, false, false, 1s}}).recent.empty());
}

TEST_F(DiscoveryTest, AliasesAreNeverLivenessKeys) {
  configure({{test_id(2), 5 * kMin}}, false);
  peer("bootstrap_1", std::nullopt, true, true, 1s);
  peer("10.0.0.1:9001", std::nullopt, true, true, 1s);
  test_support::CapturedLog log;
  run();
  EXPECT_TRUE(log.contains("Bootstrap alias bootstrap_1 has QUIC but no validator_pubkey binding - needs linking"));
  EXPECT_TRUE(log.contains("Bootstrap alias 10.0.0.1:9001 has QUIC but no validator_pubkey binding - needs linking"));
  EXPECT_TRUE(log.contains("[VALIDATOR DISCOVERY] Liveness snapshot \u00e2\u20ac\u201d QUIC:0 recent:0"));
}

TEST_F(DiscoveryTest, ConnectedPeersWithEnoughStakeJoin) {
  configure({{test_id(2), 5 * kMin}}, true, 3 * kMin);
  auto stakes = store_.db->cf(storage::STAKE_CF);
  Bytes three(8);
  for (int i = 0; i < 8; ++i) three[i] = static_cast<std::uint8_t>((3 * kMin) >> (8 * i));
  ASSERT_TRUE(store_.db->put(stakes, "val_total:" + test_id(3), three));
  peer(test_id(3), std::nullopt, true, true, 1s);  // connected, enough stake
  peer(test_id(4), std::nullopt, true, true, 1s);  // connected, no stake
  peer(test_id(5), std::nullopt, false, false, 1s);  // not connected
  test_support::CapturedLog log;
  const auto result = run();
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[1].public_key, test::test_key(3));
  EXPECT_EQ(result[1].stake, 3 * kMin);
  EXPECT_TRUE(result[1].is_online);
  EXPECT_TRUE(log.contains("[DYNAMIC DISCOVERY] Checking connected peers for validators (min_stake: 3000000000)"));
  EXPECT_TRUE(log.contains(fmt::format("[DYNAMIC DISCOVERY] Peer {} has insufficient stake: 0 < {}", test_id(4).substr(0, 8),
                                       3 * kMin)));
  EXPECT_TRUE(log.contains("[VALIDATOR DISCOVERY] Final validator count: 2 (after merging and consistency checks)"));
}

}  // namespace
}  // namespace velta::validator
