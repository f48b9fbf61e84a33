// Ghost handling: repair, suppression while far behind, and the escalation once stuck.
#include <gtest/gtest.h>

#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "vornic/engine/finalization_pass.hpp"
#include "vornic/engine/ghost_repair.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct GhostWorld {
  std::unique_ptr<VornicBft> engine = make_engine(nullptr);
  bool recovery = false;
  bool advance_accepts = true;
  int fetches = 0, gossip_requests = 0, advances = 0;
  GhostRepairServices services;
  util::FakeWallClock wall{util::FakeWallClock::time_point(std::chrono::milliseconds(1'000'000))};
  util::ScopedWallClock wall_guard{wall};
  test_support::ScopedEnv peers{"VELTA_SYNC_HTTP_EXTRA_PEERS", "127.0.0.1:1"};

  explicit GhostWorld(std::uint64_t tip_slot) {
    std::deque<blockchain::Block> chain;
    if (tip_slot > 0) chain.push_back(body_block(1, tip_slot, hx('1'), hx('0')));
    reset_global_chain(std::move(chain));
    last_ghost_http_repair_ms().store(0);
    services.recovery_mode = [this] { return recovery; };
    services.fetch_body = [this](std::vector<std::string>, std::string) -> runtime::Task<std::optional<blockchain::Block>> {
      ++fetches;
      co_return std::nullopt;
    };
    services.request_via_gossip = [this](VornicBft&, const std::string&) { ++gossip_requests; };
    services.advance = [this](VornicBft&, std::uint64_t, const std::string&, bool claimed) -> runtime::Task<bool> {
      EXPECT_FALSE(claimed);
      ++advances;
      co_return advance_accepts;
    };
  }
  void ghost(std::uint64_t slot, std::uint64_t current_slot, std::uint64_t counter) {
    finalize_stuck_rounds().store(counter);
    run(handle_ghost_block(*engine, slot, hx('e'), 70, 100, current_slot, counter >= FINALIZE_STUCK_ROUNDS, services));
  }
};

TEST(GhostRepair, TheDecisionFollowsStuckAndFarBehind) {
  struct Case {
    const char* name;
    std::uint64_t counter, tip, clock;
    bool recovery;
    int fetches, advances;
    bool fast_forward;
    std::uint64_t counter_after;
    const char* line;
  } cases[] = {
      {"not stuck, near: repair", 9, 500, 1'400, false, 1, 0, false, 9, "GHOST SKIP: Slot 600 block eeeeeeee not found locally"},
      {"not stuck, far: quiet", 9, 500, 1'501, false, 0, 0, false, 9, "suppressing repair (node far behind)"},
      {"stuck, far: suppressed", 10, 500, 1'501, false, 0, 0, false, 0, "[GHOST ESCALATION] Suppressed"},
      {"stuck, recovery off", 10, 500, 1'400, false, 0, 0, true, 0, "unreachable after 10 stuck rounds"},
      {"stuck, recovery on", 10, 500, 1'400, true, 0, 1, false, 0, "missing after 10 stuck rounds — FORCE-SKIPPING"},
      {"busy chain counts as tip 0", 9, 0, 1'001, false, 0, 0, false, 9, "suppressing repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GhostWorld w(c.tip);
    w.recovery = c.recovery;
    test_support::CapturedLog log;
    w.ghost(600, c.clock, c.counter);
    EXPECT_EQ(w.fetches, c.fetches);
    EXPECT_EQ(w.advances, c.advances);
    EXPECT_EQ(pending_quorum_snapshot_fast_forward().has_value(), c.fast_forward);
    if (c.fast_forward) clear_quorum_snapshot_fast_forward(600, hx('e'));
    EXPECT_EQ(finalize_stuck_rounds().load(), c.counter_after);
    EXPECT_TRUE(log.contains(c.line));
  }
}

TEST(GhostRepair, ABusyChainLockCountsAsTipZero) {
  GhostWorld w(500);
  auto held = run(blockchain::global_blockchain_state()->write());
  EXPECT_EQ(ghost_local_tip_slot(), 0u);
}

TEST(GhostRepair, ARefusedForcedAdvanceIsReportedAndTheCounterRestarts) {
  GhostWorld w(500);
  w.recovery = true;
  w.advance_accepts = false;
  test_support::CapturedLog log;
  w.ghost(600, 1'000, 12);
  EXPECT_TRUE(log.contains("[GHOST ESCALATION] Refusing to publish slot 600 hash eeeeeeee"));
  EXPECT_EQ(finalize_stuck_rounds().load(), 0u);
}

TEST(GhostRepair, OneHttpAttemptPer1500MsButAGossipRequestPerGhost) {
  GhostWorld w(500);
  w.ghost(600, 1'000, 0);
  w.ghost(601, 1'000, 0);
  EXPECT_EQ(w.fetches, 1);
  EXPECT_EQ(w.gossip_requests, 2);
  w.wall.advance(std::chrono::milliseconds(1'500));
  w.ghost(602, 1'000, 0);
  EXPECT_EQ(w.fetches, 2);

  test_support::ScopedEnv no_peers("VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt);
  w.wall.advance(std::chrono::milliseconds(1'500));
  w.ghost(603, 1'000, 0);
  EXPECT_EQ(w.fetches, 2);
  EXPECT_EQ(last_ghost_http_repair_ms().load(), util::unix_millis());
  EXPECT_EQ(w.gossip_requests, 4);
}

TEST(GhostRepair, AFetchedBlockIsImportedWithTheHeldEngine) {
  GhostWorld w(500);
  VornicBft* imported_into = nullptr;
  w.services.fetch_body = [](std::vector<std::string>, std::string h) -> runtime::Task<std::optional<blockchain::Block>> {
    co_return body_block(600, 600, h, hx('1'));
  };
  w.services.import_chain = [&](VornicBft& e, blockchain::Block, std::vector<std::string> peers,
                                std::size_t depth) -> runtime::Task<ProposalChainImport> {
    imported_into = &e;
    EXPECT_EQ(peers, std::vector<std::string>{"127.0.0.1:1"});
    EXPECT_EQ(depth, 128u);
    co_return ProposalChainImport{2, true};
  };
  test_support::CapturedLog log;
  w.ghost(600, 1'000, 0);
  EXPECT_EQ(imported_into, w.engine.get());
  EXPECT_TRUE(log.contains("[GHOST REPAIR] Pulled missing finalized block eeeeeeee for slot 600 over HTTP (imported=2"));
}

}  // namespace
}  // namespace velta::vornic
