// History-source authority and the no-quorum and corroborated repair gates, against fake
// validators on 127.0.0.1.
#include "sync/history_source.hpp"

#include <gtest/gtest.h>

#include "sync/repair_gates.hpp"
#include "sync/repair_fixture.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::sync {
namespace {

using namespace sync_test;
using test_support::ScopedEnv;

class HistorySourceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return run_on(ctx_, std::move(task));
  }
  std::size_t requests(const FakeSyncPeer& peer) const { return peer.targets.size(); }

  boost::asio::io_context ctx_;
  RepairWorld world_;
  ScopedEnv env_{{"VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt},
                 {"VELTA_DISABLE_NO_QUORUM_TIP_REPAIR", std::nullopt},
                 {"VELTA_DISABLE_CORROBORATED_BATCH_REPAIR", std::nullopt},
                 {"VELTA_NO_QUORUM_REPAIR_MIN_TIP_WITNESSES", std::nullopt},
                 {"VELTA_NO_QUORUM_REPAIR_WALL_LAG_SLOTS", std::nullopt}};
};

TEST(HistorySourceText, ShortIdCutsAtEightScalarValues) {
  EXPECT_EQ(short_id("abcdefghij"), "abcdefgh");
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id("ééééééééé"), "éééééééé");
  EXPECT_EQ(short_id(""), "");
}

TEST(HistorySourceText, StatusShapesThatCarryACheckpoint) {
  struct Case {
    const char* json;
    bool finalized;
  };
  const Case cases[] = {
      {R"({"finalized_slot":12,"finalized_hash":"h"})", true},
      {R"({"finalized_slot":0,"finalized_hash":"h"})", false},
      {R"({"finalized_slot":-3,"finalized_hash":"h"})", false},
      {R"({"finalized_slot":12.5,"finalized_hash":"h"})", false},
      {R"({"finalized_slot":"12","finalized_hash":"h"})", false},
      {R"({"finalized_slot":12,"finalized_hash":""})", false},
      {R"({"finalized_slot":12})", false},
      {R"([12,"h"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finalized_checkpoint_from_status(nlohmann::json::parse(c.json)).has_value(), c.finalized) << c.json;
  }
  auto tip = tip_from_status(nlohmann::json::parse(R"({"last_block_slot":9,"latest_block_hash":" x "})"));
  ASSERT_TRUE(tip);
  EXPECT_EQ(*tip, (SlotHash{9, " x "}));
}

TEST_F(HistorySourceTest, AStakedHintResolvesWithoutARequest) {
  FakeSyncPeer peer(ctx_);
  world_.stakes["V1"] = 7;
  test_support::CapturedLog log;
  auto got = run(resolve_history_source_validator(empty_config(), peer.address(), std::string("V1"),
                                                  StakeMap{{"V1", 0}}, world_.sources()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ValidatorResolution{"V1", 7}));
  EXPECT_EQ(requests(peer), 0u);
  EXPECT_EQ(log.count("REORG QUORUM"), 0u);
}

TEST_F(HistorySourceTest, ConfiguredEndpointsMatchByExactText) {
  node::NodeConfig config;
  config.http_port = 18'899;
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{
      node::BootstrapValidator{"CFG", 5'000'000'000, std::string("http://127.0.0.1:18899")}};
  const auto sources = world_.sources();
  auto hit = configured_validator_for_source(config, "127.0.0.1:18899", std::nullopt, sources);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->identity, "CFG");
  EXPECT_FALSE(configured_validator_for_source(config, "localhost:18899", std::nullopt, sources));
}

TEST_F(HistorySourceTest, AnIdentityClaimedInAStatusReplyCountsOnlyWhenTiedToTheAddress) {
  FakeSyncPeer impostor(ctx_);
  FakeSyncPeer operator_peer(ctx_);
  world_.stakes["V2"] = 50;
  serve_status(impostor, std::nullopt, SlotHash{5, "h"}, std::string("V2"));
  serve_status(operator_peer, std::nullopt, SlotHash{5, "h"}, std::string("V3"));
  ScopedEnv extra("VELTA_SYNC_HTTP_EXTRA_PEERS", "V3@" + operator_peer.address());

  EXPECT_FALSE(run(resolve_history_source_validator(empty_config(), impostor.address(), std::nullopt, std::nullopt,
                                                    world_.sources())));
  // The registry ties V2 to another address only.
  world_.registry["10.1.1.1:8899"] = "V2";
  EXPECT_FALSE(run(resolve_history_source_validator(empty_config(), impostor.address(), std::nullopt, std::nullopt,
                                                    world_.sources())));

  test_support::CapturedLog log;
  auto tied = run(resolve_history_source_validator(empty_config(), operator_peer.address(), std::nullopt,
                                                   StakeMap{{"V3", 30}}, world_.sources()));
  ASSERT_TRUE(tied);
  EXPECT_EQ(*tied, (ValidatorResolution{"V3", 30}));
  EXPECT_EQ(log.count("Resolved HTTP history source " + operator_peer.address() + " to consensus validator V3 (stake=30)"),
            1u);
}

TEST_F(HistorySourceTest, OnlyABlockWhoseHashRecomputesProvesACheckpoint) {
  FakeSyncPeer honest(ctx_);
  FakeSyncPeer relabeller(ctx_);
  const auto chain = hashed_chain({10, 11});
  const QuorumCheckpoint checkpoint{chain[1].hash, 11, 0, 0, false};
  serve_blocks(honest, chain);
  auto relabelled = hashed_block(11, chain[0].hash, "other");
  relabelled.hash = checkpoint.hash;
  serve_blocks(relabeller, {relabelled});
  EXPECT_TRUE(run(verify_peer_checkpoint(honest.address(), checkpoint)));
  EXPECT_FALSE(run(verify_peer_checkpoint(relabeller.address(), checkpoint)));
}

TEST_F(HistorySourceTest, ServingCheckAuthorityThenCarrier) {
  FakeSyncPeer staked(ctx_);
  FakeSyncPeer carrier(ctx_);
  FakeSyncPeer reporter(ctx_);
  world_.stakes["VS"] = 10;
  world_.stakes["VR"] = 10;
  const auto chain = hashed_chain({20});
  const QuorumCheckpoint checkpoint{chain[0].hash, 20, 0, 0, false};
  serve_blocks(carrier, chain);
  serve_status(reporter, SlotHash{20, checkpoint.hash}, std::nullopt);

  EXPECT_FALSE(run(checkpoint_served_by_source(empty_config(), staked.address(), std::string("VS"), std::nullopt,
                                               world_.sources())));

  test_support::CapturedLog log;
  // A staked validator that neither serves nor reports the checkpoint is refused.
  EXPECT_FALSE(run(checkpoint_served_by_source(empty_config(), staked.address(), std::string("VS"), checkpoint,
                                               world_.sources())));
  EXPECT_EQ(log.count("Refusing canonical rollback from " + staked.address()), 1u);
  // A staked validator that reports it as finalized qualifies.
  EXPECT_TRUE(run(checkpoint_served_by_source(empty_config(), reporter.address(), std::string("VR"), checkpoint,
                                              world_.sources())));
  // An unresolved source that serves the block carries it.
  EXPECT_TRUE(run(checkpoint_served_by_source(empty_config(), carrier.address(), std::nullopt, checkpoint,
                                              world_.sources())));
  EXPECT_EQ(log.count("Using " + carrier.address() + " as quorum checkpoint history carrier for slot=20"), 1u);
}

TEST(RepairGateSettings, WitnessAndLagSettings) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> witnesses = {
      {std::nullopt, 2}, {"0", 2}, {"1", 2}, {"3", 3}, {"+4", 4}, {" 3", 2}, {"x", 2}};
  for (const auto& [value, expected] : witnesses) {
    ScopedEnv env("VELTA_NO_QUORUM_REPAIR_MIN_TIP_WITNESSES", value);
    EXPECT_EQ(min_tip_witnesses(), expected) << value.value_or("<unset>");
  }
  ScopedEnv env{{"VELTA_NO_QUORUM_REPAIR_WALL_LAG_SLOTS", "0"},
                {"VELTA_NO_QUORUM_FINALIZED_REPAIR_MIN_SLOT_ADVANTAGE", "1000000"}};
  EXPECT_EQ(no_quorum_repair_wall_lag_slots(), 0u);
  EXPECT_EQ(finalized_repair_min_slot_advantage(), 1'000'000u);
}

class NoQuorumGateTest : public HistorySourceTest {
 protected:
  NoQuorumGateTest() : source_(ctx_), witness_(ctx_), twin_(ctx_) {
    world_.stakes = {{"VS", 100}, {"VW", 100}};
    for (auto* peer : {&source_, &witness_, &twin_}) serve_status(*peer, std::nullopt, tip_);
  }
  bool allowed(std::uint64_t local_tip, std::vector<SyncPeerCandidate> candidates) {
    return run(no_quorum_repair_allowed(empty_config(), source_.address(), std::move(candidates), std::string("VS"),
                                        local_tip, world_.sources()));
  }
  SyncPeerCandidate candidate(const FakeSyncPeer& peer, std::string id) { return {peer.address(), std::move(id)}; }

  SlotHash tip_{50, "tiphash50"};
  FakeSyncPeer source_, witness_, twin_;
};

TEST_F(NoQuorumGateTest, TwoDistinctStakedWitnessesAllowRepair) {
  // The source is its own witness; a second candidate of the same validator counts once.
  EXPECT_FALSE(allowed(40, {candidate(source_, "VS"), candidate(twin_, "VS")}));
  EXPECT_TRUE(allowed(40, {candidate(source_, "VS"), candidate(witness_, "VW")}));
  ScopedEnv three("VELTA_NO_QUORUM_REPAIR_MIN_TIP_WITNESSES", "3");
  EXPECT_FALSE(allowed(40, {candidate(source_, "VS"), candidate(witness_, "VW")}));
}

TEST_F(NoQuorumGateTest, OneWitnessSufficesOnlyWhenTheNodeLagsTheWallClock) {
  world_.wall = 40 + 127;
  EXPECT_FALSE(allowed(40, {candidate(source_, "VS")}));
  world_.wall = 40 + 128;
  test_support::CapturedLog log;
  EXPECT_TRUE(allowed(40, {candidate(source_, "VS")}));
  EXPECT_EQ(log.count("[NO-QUORUM REPAIR DEADLOCK]"), 1u);
  world_.wall.reset();
  EXPECT_FALSE(allowed(40, {candidate(source_, "VS")}));
  ScopedEnv zero("VELTA_NO_QUORUM_REPAIR_WALL_LAG_SLOTS", "0");
  EXPECT_TRUE(allowed(40, {candidate(source_, "VS")}));
  world_.min_stake = 101;  // the source's stake is below the minimum
  EXPECT_FALSE(allowed(40, {candidate(source_, "VS")}));
}

TEST_F(NoQuorumGateTest, ASourceNotAheadIsRefusedBeforeAnyWitnessIsAsked) {
  test_support::CapturedLog log;
  EXPECT_FALSE(allowed(50, {candidate(witness_, "VW")}));
  EXPECT_EQ(log.count("source tip slot 50 is not ahead of local tip slot 50"), 1u);
  EXPECT_EQ(requests(witness_), 0u);
}

TEST_F(NoQuorumGateTest, AnEmptyTipHashHasNoWitnesses) {
  serve_status(source_, std::nullopt, SlotHash{50, ""});
  source_.on_json("/health", R"({"latest_block_hash":""})");
  source_.on_json("/api/chain_info", status_json(std::nullopt, SlotHash{50, "x"}));
  EXPECT_FALSE(allowed(40, {candidate(witness_, "VW"), candidate(twin_, "VT")}));
  EXPECT_EQ(requests(witness_), 0u);
}

TEST_F(NoQuorumGateTest, ExactlyOneTrueOrTRUESwitchesTheGateOff) {
  const std::vector<std::pair<std::string, bool>> cases = {{"True", true}, {"TRUE", false}, {"1", false}, {" 1", true}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELTA_DISABLE_NO_QUORUM_TIP_REPAIR", value);
    EXPECT_EQ(allowed(40, {candidate(source_, "VS"), candidate(witness_, "VW")}), expected) << value;
  }
}

class CorroboratedGateTest : public HistorySourceTest {
 protected:
  CorroboratedGateTest() : carrier_(ctx_), w1_(ctx_), w2_(ctx_) {
    world_.stakes = {{"W1", 10}, {"W2", 10}};
    serve_blocks(w1_, chain_);
    serve_blocks(w2_, chain_);
  }
  bool allowed(std::vector<blockchain::Block> batch, std::uint64_t from) {
    return run(corroborated_repair_allowed(empty_config(), carrier_.address(),
                                           {{w1_.address(), std::string("W1")}, {w2_.address(), std::string("W2")}},
                                           std::move(batch), std::nullopt, from, world_.sources()));
  }
  std::vector<blockchain::Block> chain_ = hashed_chain({30, 31, 32});
  FakeSyncPeer carrier_, w1_, w2_;
};

TEST_F(CorroboratedGateTest, AnUnresolvedCarrierMayCarryACorroboratedBatch) {
  test_support::CapturedLog log;
  EXPECT_TRUE(allowed(chain_, 30));
  EXPECT_EQ(log.count("(unresolved/zero-stake carrier) to carry canonical repair batch: slot=31"), 1u);
  ScopedEnv mixed("VELTA_DISABLE_CORROBORATED_BATCH_REPAIR", "True");
  EXPECT_TRUE(allowed(chain_, 30));
  ScopedEnv off("VELTA_DISABLE_CORROBORATED_BATCH_REPAIR", "true");
  EXPECT_FALSE(allowed(chain_, 30));
}

TEST_F(CorroboratedGateTest, ABatchAtOrBelowTheFromSlotIsRefusedWithoutARequest) {
  EXPECT_FALSE(allowed(chain_, 32));
  EXPECT_EQ(requests(w1_) + requests(w2_), 0u);
}

TEST_F(CorroboratedGateTest, AnUncorroboratedBlockIsRefused) {
  auto other = hashed_chain({30, 31}, "fork");
  EXPECT_FALSE(allowed(other, 30));
}

}  // namespace
}  // namespace velta::sync
