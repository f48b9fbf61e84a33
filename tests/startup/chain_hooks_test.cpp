#include <gtest/gtest.h>

#include <set>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/same_slot.hpp"
#include "metrics/metrics.hpp"
#include "staking/min_stake.hpp"
#include "startup/chain_hooks.hpp"
#include "util/base58.hpp"
#include "vornic/leader.hpp"

namespace velta::startup {
namespace {

genesis::ValidatorInfo hooks_validator(std::uint8_t first) {
  genesis::ValidatorInfo v;
  v.public_key.fill(0x22);
  v.public_key[0] = first;
  v.stake = staking::min_validator_stake();
  return v;
}

blockchain::Block hooks_block(std::uint64_t slot, std::string hash, std::string validator) {
  blockchain::Block b;
  b.index = 1;
  b.slot = slot;
  b.hash = std::move(hash);
  b.validator = std::move(validator);
  return b;
}

class ChainHooks : public ::testing::Test {
 protected:
  void TearDown() override {
    blockchain::set_slot_leader_source({});
    blockchain::HIGHEST_BLOCK_SLOT.store(0);
    metrics::metric_cells().finalized_slot.store(0);
  }
};

TEST_F(ChainHooks, SameSlotConflictsFollowTheLeaderSchedule) {
  const blockchain::ValidatorList list{{hooks_validator(1), hooks_validator(2)}, 2 * staking::min_validator_stake()};
  blockchain::Blockchain chain;
  chain.leader_view->replace(list);

  install_slot_leader_schedule();
  std::set<std::string> leaders;
  for (std::uint64_t slot = 40; slot < 44; ++slot) {
    SCOPED_TRACE(slot);
    const auto expected = vornic::expected_leader_for_slot(slot, list.validators);
    ASSERT_TRUE(expected);
    const std::string leader = util::base58_encode(*expected);
    const std::string other =
        util::base58_encode(list.validators[0].public_key == *expected ? list.validators[1].public_key
                                                                      : list.validators[0].public_key);
    leaders.insert(leader);
    EXPECT_EQ(blockchain::slot_leader_text(slot, *chain.leader_view), leader);

    // The chain holds the other validator's block with the smaller hash; the leader's block wins.
    chain.chain = {hooks_block(slot, std::string(64, 'a'), other)};
    chain.slot_positions = {{slot, 0}};
    const auto verdict = blockchain::same_slot_verdict(chain, hooks_block(slot, std::string(64, 'b'), leader));
    EXPECT_EQ(verdict.kind, blockchain::SameSlotVerdict::Kind::PreferIncoming);
    EXPECT_EQ(verdict.expected_leader, leader);
  }
  EXPECT_EQ(leaders.size(), 2u);  // the schedule rotates, it is not one fixed key

  const blockchain::ValidatorList empty;
  EXPECT_FALSE(blockchain::select_slot_leader(40, empty));
}

TEST_F(ChainHooks, OrphanCutoffFollowsTheFinalizedSlotAtEachCall) {
  const std::uint64_t margin = blockchain::ancient_margin_slots();
  if (margin == 0) GTEST_SKIP() << "the ancient cutoff is switched off in this environment";
  const auto cutoff = node_orphan_collector_hooks().ancient_cutoff;
  blockchain::HIGHEST_BLOCK_SLOT.store(margin + 5'000);
  metrics::metric_cells().finalized_slot.store(0);
  EXPECT_EQ(cutoff(), std::nullopt);  // nothing finalized yet
  metrics::metric_cells().finalized_slot.store(margin + 3'000);
  EXPECT_EQ(cutoff(), 3'000u);
  metrics::metric_cells().finalized_slot.store(margin + 4'000);
  EXPECT_EQ(cutoff(), 4'000u);
  // The lower of the two slots counts.
  metrics::metric_cells().finalized_slot.store(margin + 9'000);
  EXPECT_EQ(cutoff(), 5'000u);
}

}  // namespace
}  // namespace velta::startup
