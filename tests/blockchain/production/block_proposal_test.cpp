// The proposal of a led slot end to end with scripted services.
#include <gtest/gtest.h>

#include "blockchain/production/block_proposal.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "runtime/testing.hpp"

namespace velta::blockchain::production {
namespace {

ProposalServices proposal_services(std::shared_ptr<ChainLock> chain, int& dry_runs) {
  ProposalServices s;
  s.chain_state = chain;
  s.settings = [] { return ParentSelectionSettings{}; };
  s.generation.identity = crypto::ed25519_keypair_from_seed(crypto::Ed25519Seed{});
  s.generation.node_id = "leader";
  s.generation.dry_run = [&dry_runs](Block, std::optional<Block> parent) -> runtime::Task<Result<BlockApplyResult, std::string>> {
    ++dry_runs;
    if (!parent) co_return Err(std::string("parent block not found"));
    BlockApplyResult r;
    r.state_root = "s";
    co_return r;
  };
  s.handoff.header_delay_ms = [] { return 0; };
  s.handoff.record_proposed_block = [](Block) -> runtime::Task<void> { co_return; };
  return s;
}

TEST(BlockProposalTest, BuildsOnTheLocalTipAndHandsTheBlockOff) {
  auto chain = std::make_shared<ChainLock>();
  {
    auto g = runtime::run_to_completion(chain->write());
    Block tip;
    tip.hash = std::string(64, 'a');
    tip.slot = 4;
    tip.index = 3;
    g->index_block_hash(tip.hash, 3);
    g->chain.push_back(tip);
    g->latest_block_hash = tip.hash;
  }
  int dry_runs = 0;
  auto s = proposal_services(chain, dry_runs);
  auto r = runtime::run_to_completion(create_proposed_block_and_broadcast(60'001, s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().index, 4u);
  EXPECT_EQ(r.value().previous_hash, std::string(64, 'a'));
  EXPECT_EQ(dry_runs, 1);
  EXPECT_TRUE(PROPOSED_SLOTS().contains(60'001));

  // A parent at or above the slot is refused and the clock raised to it.
  std::optional<std::uint64_t> raised;
  s.clock_slot = [] { return std::optional<std::uint64_t>(2); };
  s.raise_clock_to = [&](std::uint64_t v) { raised = v; };
  r = runtime::run_to_completion(create_proposed_block_and_broadcast(4, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "proposal slot 4 is not above parent slot 4; runtime clock advanced to parent floor 4");
  EXPECT_EQ(raised, 4u);
}

TEST(BlockProposalTest, BusyChainSkipsTheSlot) {
  auto chain = std::make_shared<ChainLock>();
  auto held = chain->try_write();
  ASSERT_TRUE(held);
  int dry_runs = 0;
  auto s = proposal_services(chain, dry_runs);
  auto r = runtime::run_to_completion(create_proposed_block_and_broadcast(9, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Blockchain snapshot busy - skipping state-unsafe production");
  EXPECT_EQ(dry_runs, 0);
}

}  // namespace
}  // namespace velta::blockchain::production
