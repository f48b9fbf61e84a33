// The reorg quorum proof over fake validators on 127.0.0.1, and its plain helpers.
#include "sync/reorg_quorum.hpp"

#include <gtest/gtest.h>

#include "sync/checkpoint_evidence.hpp"
#include "sync/repair_fixture.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::sync {
namespace {

using namespace sync_test;
using test_support::ScopedEnv;

TEST(ReorgQuorumMath, TwoThirdsThresholdIsExactForEveryTotal) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {100, 67}, {UINT64_MAX, 12297829382473034410ull}};
  for (auto [total, expected] : cases) EXPECT_EQ(two_thirds_threshold(total), expected) << total;
}

TEST(ReorgQuorumMath, BestCheckpointPrefersTheHigherSlotThenTheHigherStake) {
  const std::map<SlotHash, std::uint64_t> stakes = {
      {{10, "a"}, 90}, {{12, "b"}, 70}, {{12, "c"}, 80}, {{13, "d"}, 60}};
  auto best = best_stake_checkpoint(stakes, 67, 100);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, (QuorumCheckpoint{"c", 12, 80, 100, false}));
  EXPECT_FALSE(best_stake_checkpoint(stakes, 91, 100));
}

TEST(ReorgQuorumMath, ConsensusStakeMapTakesGenesisStakeForAnUnderstakedEntry) {
  const auto ids = vornic::genesis_validator_ids();
  ASSERT_FALSE(ids.empty());
  const auto genesis = vornic::genesis_stake(ids.front());
  ASSERT_TRUE(genesis);
  node::NodeConfig config;
  node::ValidatorDiscoveryConfig discovery;
  discovery.bootstrap_validators = {{"known", 5'000'000'000, {}, {}}, {"dup", 5'000'000'000, {}, {}}};
  config.validator_discovery = discovery;
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{
      node::BootstrapValidator{ids.front(), 0, std::nullopt}, node::BootstrapValidator{"dup", 6'000'000'000, std::nullopt},
      node::BootstrapValidator{"poor", 1, std::nullopt}};
  const StakeMap map = consensus_stake_map(config);
  EXPECT_EQ(map.at(ids.front()), *genesis);
  EXPECT_EQ(map.at("known"), 5'000'000'000u);
  EXPECT_EQ(map.at("dup"), 6'000'000'000u);  // the bootstrap entry overrides
  EXPECT_FALSE(map.contains("poor"));
  for (const auto& id : ids) EXPECT_TRUE(map.contains(id)) << id;
}

TEST(CheckpointEvidence, ExtraPeerSetKeepsBareAddresses) {
  EXPECT_EQ(extra_peer_addresses(" KEY@10.0.0.1:8899 ,, 10.0.0.2:8899"),
            (std::set<std::string>{"10.0.0.1:8899", "10.0.0.2:8899"}));
}

TEST(CheckpointEvidence, ChainWalkFollowsParentsAndSkipsStubsAndSideBranches) {
  auto chain = hashed_chain({1, 2, 3, 4});
  auto side = hashed_block(3, chain[1].hash, "side");
  std::vector<blockchain::Block> blocks = {chain[0], chain[1], side, chain[2], chain[3]};
  EXPECT_TRUE(chain_reaches_checkpoint(blocks, {chain[2].hash, 3}));
  EXPECT_FALSE(chain_reaches_checkpoint(blocks, {side.hash, 3}));
  EXPECT_FALSE(chain_reaches_checkpoint(blocks, {"above", 9}));
  blocks[3].is_snapshot_stub = true;
  EXPECT_FALSE(chain_reaches_checkpoint(blocks, {chain[2].hash, 3}));
  EXPECT_FALSE(chain_reaches_checkpoint({}, {chain[2].hash, 3}));
}

class ReorgQuorumTest : public ::testing::Test {
 protected:
  ReorgQuorumTest() {
    for (int i = 0; i < 3; ++i) peers_.push_back(std::make_unique<FakeSyncPeer>(ctx_));
    world_.stakes = {{"A", 10}, {"B", 10}, {"C", 10}};
  }
  std::vector<SyncPeerCandidate> candidates() {
    return {{peers_[0]->address(), std::string("A")},
            {peers_[1]->address(), std::string("B")},
            {peers_[2]->address(), std::string("C")}};
  }
  std::optional<QuorumCheckpoint> prove(std::vector<SyncPeerCandidate> list, bool for_local) {
    ReorgQuorumInputs inputs{empty_config(), chain_, StakeMap(world_.stakes.begin(), world_.stakes.end()),
                             world_.sources()};
    return run_on(ctx_, prove_reorg_quorum(std::move(list), std::move(inputs), for_local));
  }
  void local_chain(const std::vector<blockchain::Block>& blocks) {
    auto w = chain_->try_write();
    (*w)->chain.assign(blocks.begin(), blocks.end());
  }
  std::size_t block_requests() const {
    std::size_t n = 0;
    for (const auto& p : peers_) n += p->count("/api/blocks_by_slot");
    return n;
  }

  boost::asio::io_context ctx_;
  RepairWorld world_;
  std::shared_ptr<blockchain::ChainLock> chain_ = std::make_shared<blockchain::ChainLock>();
  std::vector<std::unique_ptr<FakeSyncPeer>> peers_;
  std::vector<blockchain::Block> remote_ = hashed_chain({18, 19, 20});
  ScopedEnv env_{"VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt};
};

TEST_F(ReorgQuorumTest, NoConsensusStakeRefusesWithoutARequest) {
  world_.stakes.clear();
  test_support::CapturedLog log;
  EXPECT_FALSE(prove(candidates(), false));
  EXPECT_EQ(log.count("No consensus stake is available; refusing automatic destructive repair"), 1u);
  for (const auto& p : peers_) EXPECT_TRUE(p->targets.empty());
}

TEST_F(ReorgQuorumTest, ExactCheckpointNeedsTheLocalChainOnlyForALocalRollback) {
  for (auto& p : peers_) {
    serve_status(*p, SlotHash{20, remote_[2].hash}, std::nullopt);
    serve_blocks(*p, remote_);
  }
  local_chain({remote_[0], remote_[1], hashed_block(20, remote_[1].hash, "local")});
  auto exact = prove(candidates(), false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, (QuorumCheckpoint{remote_[2].hash, 20, 30, 30, false}));

  test_support::CapturedLog log;
  auto historical = prove(candidates(), true);
  EXPECT_EQ(log.count("Exact quorum checkpoint 20:" + short_id(remote_[2].hash) + " is on the replacement fork"), 1u);
  EXPECT_EQ(log.count("Ignoring exact checkpoint slot=20"), 1u);
  ASSERT_TRUE(historical);
  EXPECT_TRUE(historical->historical);
  EXPECT_EQ(historical->slot, 20u);
}

TEST_F(ReorgQuorumTest, OneValidatorBehindTwoCandidatesCountsOnce) {
  for (auto& p : peers_) {
    serve_status(*p, SlotHash{20, remote_[2].hash}, std::nullopt);
    serve_blocks(*p, remote_);
  }
  EXPECT_FALSE(prove({{peers_[0]->address(), std::string("A")}, {peers_[1]->address(), std::string("A")}}, false));
}

TEST_F(ReorgQuorumTest, StakeBelowTheThresholdCostsNoHistoricalRequest) {
  serve_status(*peers_[0], SlotHash{20, remote_[2].hash}, std::nullopt);
  serve_blocks(*peers_[0], remote_);
  test_support::CapturedLog log;
  EXPECT_FALSE(prove(candidates(), false));
  EXPECT_EQ(block_requests(), 0u);
  EXPECT_EQ(log.count("No historical finalized checkpoint reached stake threshold 20/30"), 1u);
}

TEST_F(ReorgQuorumTest, AHistoricalCheckpointWithoutACarrierEndsTheProof) {
  for (auto& p : peers_) {
    serve_status(*p, SlotHash{20, remote_[2].hash}, std::nullopt);
    serve_blocks(*p, {remote_[0], remote_[1]});  // slot 20 is served by nobody
  }
  test_support::CapturedLog log;
  EXPECT_FALSE(prove(candidates(), false));
  EXPECT_EQ(log.count("Historical checkpoint slot=20 hash=" + short_id(remote_[2].hash) + " has no canonical history carrier"),
            1u);
  for (const auto& p : peers_) EXPECT_EQ(p->count("/api/blocks_by_slot?from=19"), 0u);
}

TEST_F(ReorgQuorumTest, VotePoolProofNeedsANonZeroVoteTotal) {
  serve_status(*peers_[0], SlotHash{20, remote_[2].hash}, std::nullopt);
  for (auto& p : peers_) serve_blocks(*p, remote_);
  world_.engine_finalized = SlotHash{0, ""};
  const SlotHash key{20, remote_[2].hash};
  world_.vote_pool[key] = {100, 0};
  EXPECT_FALSE(prove(candidates(), false));
  world_.vote_pool[key] = {25, 30};
  auto proof = prove(candidates(), false);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, (QuorumCheckpoint{remote_[2].hash, 20, 25, 30, false}));
}

TEST_F(ReorgQuorumTest, TheVotePoolExaminesTheEightHighestKeys) {
  world_.stakes.clear();
  std::vector<SyncPeerCandidate> list;
  for (int i = 0; i < 10; ++i) {
    if (i >= 3) peers_.push_back(std::make_unique<FakeSyncPeer>(ctx_));
    const std::string id = "V" + std::to_string(i);
    world_.stakes[id] = 10;
    serve_status(*peers_[i], SlotHash{100u + i, "h" + std::to_string(i)}, std::nullopt);
    list.push_back({peers_[i]->address(), id});
  }
  world_.engine_finalized = SlotHash{0, ""};
  EXPECT_FALSE(prove(list, false));
  ASSERT_EQ(world_.vote_pool_asked.size(), 8u);
  EXPECT_EQ(world_.vote_pool_asked.front().slot, 109u);
  EXPECT_EQ(world_.vote_pool_asked.back().slot, 102u);
}

}  // namespace
}  // namespace velta::sync
