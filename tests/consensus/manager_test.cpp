#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "consensus/manager.hpp"
#include "metrics/metrics.hpp"
#include "netparams/network.hpp"
#include "consensus/support.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"

namespace velta::consensus {
namespace {

using test_support::CapturedLog;
using util::log::Level;

using namespace testing;

Result<bool> add_vote(ConsensusManager& m, std::uint8_t v, std::uint64_t slot, const std::string& block,
                      std::uint64_t stake) {
  return m.consensus_add_vote(vid(v), slot, block, stake, slot == 0 ? 0 : slot - 1, slot, "validator", "sig");
}

TEST(ConsensusManager, StakeOfAVote) {
  {
    ConsensusManager m({}, kGenesis, 1'000'000'000);
    CapturedLog log;
    EXPECT_EQ(add_vote(m, 1, 1, kGenesis, 5).value(), false);
    EXPECT_EQ(m.validator_stakes.at(vid(1)), 5u);
    EXPECT_EQ(m.total_stake, 0u);
    EXPECT_TRUE(log.has("[CONSENSUS] Ignoring non-voting validator 01010101 for slot 1 (stake=5 below min=1000000000)",
                        Level::debug));
  }
  {
    ConsensusManager m({}, kGenesis, 1);
    m.set_validator_stake(vid(1), 9);
    m.set_validator_stake(vid(2), 0);
    CapturedLog log;
    ASSERT_TRUE(add_vote(m, 1, 1, kGenesis, 7));
    EXPECT_EQ(m.fork_choice.nodes().at(kGenesis).weight, 9u);
    EXPECT_TRUE(log.has("[CONSENSUS] Stake mismatch for 01010101: caller says 7 but on-chain is 9 — using on-chain",
                        Level::debug));
    ASSERT_TRUE(add_vote(m, 2, 1, kGenesis, 7));
    EXPECT_EQ(m.fork_choice.nodes().at(kGenesis).weight, 9u);
    EXPECT_EQ(log.count("Stake mismatch for 02020202"), 0u);
    EXPECT_EQ(log.count("Ignoring non-voting validator 02020202"), 1u);
  }
}

TEST(ConsensusManager, TotalStakeCountsOnlyStakesAtTheMinimum) {
  struct Case {
    std::uint64_t from, to;
    std::int64_t change;
  };
  for (const Case c : {Case{10, 0, -10}, Case{0, 10, 10}, Case{9, 0, 0}, Case{10, 12, 2}}) {
    ConsensusManager m({}, kGenesis, 10);
    m.set_validator_stake(vid(2), 100);
    m.set_validator_stake(vid(1), c.from);
    const auto before = static_cast<std::int64_t>(m.total_stake);
    m.set_validator_stake(vid(1), c.to);
    EXPECT_EQ(static_cast<std::int64_t>(m.total_stake) - before, c.change) << c.from << "->" << c.to;
  }
}

TEST(ConsensusManager, CountedVoteConfirmsAndSetsTheGauges) {
  ConsensusManager m({}, kGenesis, 1);
  m.set_validator_stake(vid(1), 60);
  m.set_validator_stake(vid(2), 40);
  ASSERT_TRUE(m.consensus_add_block(hx(1), kGenesis, 1));
  ASSERT_TRUE(m.consensus_add_block(hx(2), kGenesis, 2));
  m.update_finalized_slot_and_hash(kGenesis, 0);
  EXPECT_EQ(add_vote(m, 2, 2, hx(2), 40).value(), false);
  EXPECT_EQ(add_vote(m, 1, 1, hx(1), 60).value(), true);
  EXPECT_EQ(metrics::metric_cells().active_forks.load(), 3u);  // genesis and both blocks
  EXPECT_EQ(metrics::metric_cells().finalization_lag_slots.load(), 1u);

  m.slashing_detector.slashed_validators.insert(vid(2));
  auto slashed = add_vote(m, 2, 3, hx(2), 40);
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error(), "Validator is slashed and cannot vote");

  auto lockout = add_vote(m, 1, 2, hx(2), 60);  // fork switch one slot after its vote at slot 1
  ASSERT_FALSE(lockout);
  EXPECT_NE(lockout.error().find("Lockout violation"), std::string::npos);
  EXPECT_TRUE(m.pending_votes.empty());
}

TEST(ConsensusManager, VoteForAnUnknownBlockWaitsForTheBlock) {
  ConsensusManager m({}, kGenesis, 1);
  m.set_validator_stake(vid(1), 60);
  m.set_validator_stake(vid(2), 40);
  CapturedLog log;
  EXPECT_EQ(add_vote(m, 1, 5, hx(5), 60).value(), false);
  EXPECT_TRUE(log.has("Buffering vote for unknown block " + hx(5).substr(0, 8) + ": Block " + hx(5) +
                          " not found in fork choice",
                      Level::debug));
  ASSERT_EQ(m.pending_votes.at(hx(5)).size(), 1u);

  ASSERT_TRUE(m.consensus_add_block(hx(5), kGenesis, 5));
  EXPECT_FALSE(m.pending_votes.contains(hx(5)));
  EXPECT_EQ(m.fork_choice.nodes().at(hx(5)).weight, 60u);
  EXPECT_EQ(m.finality_tracker.confirmed_slots().at(5), true);
  EXPECT_TRUE(log.has("[CONSENSUS REPLAY] Found 1 pending votes for newly added block " + hx(5).substr(0, 8),
                      Level::debug));

  auto refused = m.consensus_add_block(hx(6), hx(99), 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Parent block " + hx(99) + " not found");
}

TEST(ConsensusManager, FullBufferEvictsTheEntryWithTheFewestVotes) {
  ConsensusManager m({}, kGenesis, 1);
  m.set_validator_stake(vid(1), 10);
  m.set_validator_stake(vid(2), 10);
  for (std::uint64_t i = 0; i < kMaxPendingBlocks; ++i) m.pending_votes[hx(1000 + i)] = {{vid(1), 10}, {vid(2), 10}};
  m.pending_votes[hx(1000)] = {{vid(1), 10}};  // the single entry with one vote
  CapturedLog log;
  EXPECT_EQ(add_vote(m, 1, 9, hx(9), 10).value(), false);
  EXPECT_EQ(m.pending_votes.size(), kMaxPendingBlocks);
  EXPECT_FALSE(m.pending_votes.contains(hx(1000)));
  EXPECT_TRUE(m.pending_votes.contains(hx(9)));
  EXPECT_TRUE(log.has("[CONSENSUS] Pending votes full (8192 blocks), evicting block " + hx(1000).substr(0, 8),
                      Level::debug));
}

TEST(ConsensusManager, PruneBoundsEveryBuffer) {
  struct Case {
    std::uint64_t slot;
    std::size_t hashes_left;
  };
  for (const Case c : {Case{100, 10000}, Case{10000, 10000 - 5904}}) {
    ConsensusManager m({}, kGenesis, 1);
    for (std::uint64_t s = 0; s < 10000; ++s) m.finalized_hashes[s] = hx(s);
    for (std::uint64_t i = 0; i < 300; ++i) m.pending_votes[hx(i)] = {{vid(1), 1}};
    SlashingEvidenceRecord fresh{"double_vote", {}, vid(1), 1, util::unix_seconds()};
    SlashingEvidenceRecord stale{"double_vote", {}, vid(1), 1, util::unix_seconds() - EVIDENCE_MAX_AGE};
    m.slashing_evidence = {stale, fresh};
    CapturedLog log;
    m.prune_consensus_data(c.slot);
    EXPECT_EQ(m.finalized_hashes.size(), c.hashes_left) << c.slot;
    if (c.slot == 10000) {
      EXPECT_EQ(m.finalized_hashes.begin()->first, 5904u);
      EXPECT_TRUE(log.has("Pruned 5904 old finalized_hashes below slot 5904", Level::debug));
    }
    EXPECT_EQ(m.pending_votes.size(), 256u);
    EXPECT_TRUE(log.has("Pruned 44 stale pending_votes entries (kept 256)", Level::debug));
    ASSERT_EQ(m.slashing_evidence.size(), 1u);
    EXPECT_EQ(m.slashing_evidence[0].timestamp, fresh.timestamp);
    EXPECT_TRUE(log.has(fmt::format("Pruned consensus data up to slot {}", c.slot), Level::debug));
  }
}

TEST(ConsensusManager, FinalizedSlotMovesUpByUpdatesAndAnywhereByResets) {
  ConsensusManager m({}, kGenesis, 1);
  m.update_finalized_slot_and_hash(hx(10), 10);
  m.update_finalized_slot_and_hash(hx(7), 7);
  EXPECT_EQ(m.finalized_slot, 10u);
  EXPECT_EQ(m.finalized_hashes.size(), 2u);

  m.finalized_hashes = {{40, hx(40)}, {50, hx(50)}, {60, hx(60)}};
  m.pending_votes[hx(1)] = {{vid(1), 1}};
  CapturedLog log;
  m.verified_snapshot_force_reset_finality(50, hx(0x50));
  EXPECT_EQ(m.finalized_slot, 50u);
  EXPECT_EQ(m.finalized_hashes, (std::map<std::uint64_t, std::string>{{40, hx(40)}, {50, hx(0x50)}}));
  EXPECT_TRUE(m.pending_votes.empty());
  EXPECT_TRUE(log.has("[CM RESET] Force-resetting finalized_slot from 10 to 50 (cluster restart recovery)", Level::warn));
  m.force_reset_cm_finalized_slot(3);
  EXPECT_EQ(m.finalized_slot, 3u);
}

TEST(ConsensusManager, GenesisReplacement) {
  const std::string real = hx(0xabc);
  {
    ConsensusManager m({}, "00", 1);
    CapturedLog log;
    m.replace_placeholder_genesis(real);
    EXPECT_TRUE(log.has("[CONSENSUS INIT] Replacing placeholder with real genesis: " + real.substr(0, 8), Level::info));
    EXPECT_EQ(m.fork_choice.genesis_hash(), real);
    m.replace_placeholder_genesis(real);
    EXPECT_TRUE(log.has("[CONSENSUS INIT] Genesis hash already correct: " + real.substr(0, 8), Level::info));
  }
  {
    ConsensusManager m({}, kGenesis, 1);
    ASSERT_TRUE(m.consensus_add_block(hx(1), kGenesis, 1));
    CapturedLog log;
    m.replace_placeholder_genesis(real);
    EXPECT_TRUE(log.has("[CONSENSUS INIT] Force-replacing stale genesis " + hx(1).substr(0, 8) + " -> " + real.substr(0, 8),
                        Level::warn));
    EXPECT_EQ(m.fork_choice.nodes().size(), 1u);
  }
}

TEST(ConsensusManager, RebuildReplacesOnlyTheTree) {
  ConsensusManager m({}, kGenesis, 1);
  m.finalized_slot = 4;
  CapturedLog log;
  m.rebuild_fork_choice_cache({{hx(1), kGenesis, 1}, {hx(2), hx(9), 2}, {hx(3), hx(2), 3}});
  EXPECT_EQ(m.fork_choice.root_hash(), hx(2));
  EXPECT_EQ(m.finalized_slot, 4u);
  EXPECT_TRUE(log.has("[CONSENSUS REBUILD] Replaced fork-choice cache with 2 materialized blocks (1 disconnected prefix "
                      "blocks dropped, 3 supplied)",
                      Level::warn));
}

TEST(ConsensusManager, GenesisValidatorsKeepTheirGenesisStake) {
  const auto& table = netparams::built_in_network().stake_table;
  ASSERT_FALSE(table.empty());
  ValidatorId genesis_key{};
  const auto decoded = util::base58_decode(table[0].pubkey).value();
  std::copy(decoded.begin(), decoded.end(), genesis_key.begin());
  ConsensusManager m({}, kGenesis, 1);
  CapturedLog log;
  m.init_consensus_stake({{genesis_key, 7}, {vid(5), 3}});
  EXPECT_EQ(m.validator_stakes.at(genesis_key), table[0].stake);
  EXPECT_EQ(m.validator_stakes.at(vid(5)), 3u);
  EXPECT_EQ(m.total_stake, table[0].stake + 3);
  EXPECT_TRUE(log.has("initializing consensus stake with 2 validators", Level::info));
  EXPECT_TRUE(log.has(fmt::format("[CONSENSUS INIT] Restoring canonical genesis stake for {}: 7 -> {}",
                                  std::string(table[0].pubkey).substr(0, 12), table[0].stake),
                      Level::warn));
}

}  // namespace
}  // namespace velta::consensus
