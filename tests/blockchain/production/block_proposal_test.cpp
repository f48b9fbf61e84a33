// The proposal of a led slot end to end with scripted services.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "blockchain/production/block_proposal.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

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

// The node's previous proposal (slot 5, hash b) is not stored yet when slot 6 is led: the slot
// waits for it, a bounded time, instead of building b's sibling on the same parent a.
TEST(BlockProposalTest, ALedSlotWaitsForThePreviousOwnProposalToBeStored) {
  using namespace std::chrono_literals;
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  auto add = [](ChainLock& chain, const std::string& hash, std::uint64_t slot, std::uint64_t index) {
    auto g = runtime::run_to_completion(chain.write());
    Block block;
    block.hash = hash;
    block.slot = slot;
    block.index = index;
    block.previous_hash = g->chain.empty() ? std::string() : g->chain.back().hash;
    g->index_block_hash(hash, index);
    g->chain.push_back(block);
    g->latest_block_hash = hash;
  };
  struct Case {
    const char* name;
    std::uint64_t recorded_slot;
    std::optional<std::chrono::milliseconds> stored_after;  // none: never stored
    std::optional<std::chrono::milliseconds> fork_choice_after;  // none: no consensus manager
    std::string parent;
    std::chrono::milliseconds proposed_from;  // the proposal is not made before
  };
  const std::vector<Case> cases{
      {"stored while the slot waits", 5, 100ms, std::nullopt, b, 100ms},
      {"stored, then fed to fork choice", 5, 50ms, 150ms, b, 150ms},
      {"never stored: the slot goes on after the limit", 5, std::nullopt, std::nullopt, a, kOwnProposalSettleLimit},
      {"a record at the slot itself is no previous proposal", 6, std::nullopt, std::nullopt, a, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = std::make_shared<ChainLock>();
    add(*chain, a, 4, 3);
    int dry_runs = 0;
    auto s = proposal_services(chain, dry_runs);
    s.own_proposal = std::make_shared<OwnProposalRecord>();
    s.own_proposal->record(c.recorded_slot, b);
    auto fork_choice_tip = std::make_shared<std::string>(a);
    if (c.fork_choice_after) {
      s.consensus_view = [fork_choice_tip]() -> runtime::Task<ConsensusViewRead> {
        co_return ConsensusViewRead{true, ConsensusTip{*fork_choice_tip, *fork_choice_tip == std::string(64, 'b') ? 5u : 4u}};
      };
    }

    boost::asio::io_context ctx(1);
    auto clock = std::make_shared<runtime::TestClock>();
    runtime::use_test_clock(ctx, clock);
    std::optional<Result<Block, std::string>> out;
    boost::asio::co_spawn(
        ctx, [&]() -> runtime::Task<void> { out = co_await create_proposed_block_and_broadcast(6, s); },
        boost::asio::detached);
    ctx.poll();
    std::chrono::milliseconds t{0};
    for (; !out && t <= kOwnProposalSettleLimit + 100ms; t += 10ms) {
      if (c.stored_after && t == *c.stored_after) add(*chain, b, 5, 4);
      if (c.fork_choice_after && t == *c.fork_choice_after) *fork_choice_tip = b;
      runtime::run_to_completion(ctx, clock->advance(10ms));
      ctx.poll();
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_GE(t, c.proposed_from);
    ASSERT_TRUE(*out) << out->error();
    EXPECT_EQ((*out)->previous_hash, c.parent);
    EXPECT_EQ(dry_runs, 1);
    EXPECT_EQ(s.own_proposal->latest()->slot, 6u) << "the new proposal is the latest";
  }
}

// The rehydrations a parent choice asks for rebuild the registered manager's fork choice from
// the materialized chain and free the single-flight flag; one already running is not doubled.
TEST(BlockProposalTest, SelfHealingRehydratesTheConsensusManager) {
  const std::string g(64, '1');
  const std::vector<consensus::ChainLink> chain{{g, std::string(64, '0'), 0}, {std::string(64, '2'), g, 7},
                                                {std::string(64, '3'), std::string(64, '2'), 8}};
  struct Case {
    const char* name;
    std::vector<std::string> reasons;
    SelfHealTask self_heal;
    bool flag_already_set;
    std::string line;  // empty: no task runs
  };
  const std::vector<Case> cases{
      {"a reason", {"no_cm_best_after_finalization"}, SelfHealTask::none, false,
       "[PARENT SELECT] CM rehydrate from local materialized chain complete (no_cm_best_after_finalization)"},
      {"the stale-tip self-heal", {}, SelfHealTask::stale_tip_rehydration, true,
       "[PARENT SELECT] Stale-tip CM rehydrate complete."},
      {"the parent-mismatch self-heal", {}, SelfHealTask::parent_mismatch_rehydration, true,
       "[PARENT SELECT] CM rehydrate from local materialized chain complete (selected parent differs from local tip)"},
      {"the genesis self-heal", {}, SelfHealTask::genesis_self_heal, true, "[PARENT SELECT] Deferred self-heal complete."},
      {"a rehydration already running", {"cm_best_missing_local_tip_not_behind"}, SelfHealTask::none, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = consensus::make_manager_handle(consensus::ConsensusManager({}, std::string(64, '0'), 0));
    CM_REHYDRATE_IN_PROGRESS().store(c.flag_already_set);
    ParentSelectionRequests requests;
    requests.rehydrate_reasons = c.reasons;
    requests.self_heal = c.self_heal;
    requests.local_genesis = g;
    requests.materialized = chain;
    int started = 0;
    test_support::CapturedLog log;
    start_self_healing_tasks(requests, manager, [&started](runtime::Task<void> task) {
      ++started;
      runtime::run_to_completion(std::move(task));
      return true;
    });
    const auto head = runtime::run_to_completion(manager->read())->fork_choice.head_hash();
    if (c.line.empty()) {
      EXPECT_EQ(started, 0);
      EXPECT_TRUE(log.has("[PARENT SELECT] CM rehydrate already in progress; reason=cm_best_missing_local_tip_not_behind",
                          util::log::Level::debug));
      EXPECT_TRUE(CM_REHYDRATE_IN_PROGRESS().load()) << "the running task clears it";
      EXPECT_NE(head, std::optional<std::string>(std::string(64, '3')));
    } else {
      EXPECT_EQ(started, 1);
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_FALSE(CM_REHYDRATE_IN_PROGRESS().load());
      EXPECT_EQ(head, std::optional<std::string>(std::string(64, '3')));
    }
  }
  // Without a way to start tasks the claimed flag is freed at once.
  CM_REHYDRATE_IN_PROGRESS().store(true);
  ParentSelectionRequests requests;
  requests.self_heal = SelfHealTask::stale_tip_rehydration;
  start_self_healing_tasks(requests, nullptr, {});
  EXPECT_FALSE(CM_REHYDRATE_IN_PROGRESS().load());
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
