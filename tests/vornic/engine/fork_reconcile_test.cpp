// Parking finalized pairs the node cannot publish yet, and the repair each new pair requests.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "testing/captured_log.hpp"
#include "util/clock.hpp"
#include "vornic/engine/fork_reconcile.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;


AutoHealEvent missing(std::uint64_t slot, char digit) { return MissingFinalizedBlock{hx(digit), slot}; }
AutoHealEvent manual(std::string reason) { return ManualRepair{std::move(reason)}; }

struct ReconcileWorld {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'000'000))};
  util::ScopedWallClock scoped{wall};
  std::unique_ptr<VornicBft> engine = make_engine(nullptr);

  ReconcileWorld() {
    finality_trigger_secs().store(0);
    deferral_log_secs().store(0);
    drain_auto_heal();
  }
  bool reconcile(std::uint64_t slot, char digit, std::uint64_t tip) {
    return run(reconcile_finalized_fork(hx(digit), *engine, slot, tip));
  }
  SlotHashes parked() { return *run(engine->deferred_finalized_slots.read()); }
};

TEST(ForkReconcile, EachNewPairRequestsTheRepairForItsGap) {
  struct Case {
    const char* name;
    std::uint64_t slot, tip;
    std::vector<AutoHealEvent> events;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"tip at the slot: conflicting fork", 50, 50,
            {missing(50, 'a'), manual("finalize_bft_fork_reconcile_slot_50")},
            "[FINALIZE→BFT] Finalized slot 50 hash aaaaaaaa not on local canonical chain (tip=50, gap=0) — conflicting "
            "fork; triggering reconciliation."},
           {"gap 64: targeted", 114, 50, {missing(114, 'a')}, ""},
           {"gap 65: catch-up", 115, 50, {manual("finalize_bft_catchup_gap_65")},
            "[FINALIZE→BFT] Gap=65 exceeds targeted-repair window. Triggering rate-limited automatic catch-up."},
       }) {
    SCOPED_TRACE(c.name);
    ReconcileWorld w;
    test_support::CapturedLog log;
    EXPECT_FALSE(w.reconcile(c.slot, 'a', c.tip));
    EXPECT_EQ(drain_auto_heal(), c.events);
    EXPECT_EQ(w.parked(), (SlotHashes{{c.slot, hx('a')}}));
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line, util::log::Level::warn));
    }
    EXPECT_TRUE(log.has(fmt::format("[FINALIZE→BFT] Deferred finalized slot {} hash aaaaaaaa until local canonical tip "
                                    "catches up (local_tip={}, gap={}, pending=1)",
                                    c.slot, c.tip, c.slot > c.tip ? c.slot - c.tip : 0),
                        util::log::Level::warn));
  }
}

TEST(ForkReconcile, RepeatsReplacementsAndFinalSlots) {
  ReconcileWorld w;
  run(w.engine->finalized_slot.write()).operator*() = 40;
  test_support::CapturedLog log;
  EXPECT_FALSE(w.reconcile(30, 'a', 20));  // at or below finality: not parked, no repair
  EXPECT_TRUE(w.parked().empty());
  EXPECT_TRUE(drain_auto_heal().empty());
  EXPECT_TRUE(log.contains("Deferred finalized slot 30 hash aaaaaaaa until local canonical tip catches up (local_tip=20, "
                           "gap=10, pending=0)"));

  EXPECT_FALSE(w.reconcile(60, 'a', 50));
  EXPECT_EQ(drain_auto_heal(), std::vector<AutoHealEvent>{missing(60, 'a')});
  EXPECT_FALSE(w.reconcile(60, 'a', 50));  // the same pair: nothing new
  EXPECT_TRUE(drain_auto_heal().empty());
  EXPECT_FALSE(w.reconcile(60, 'b', 50));  // another hash: replaced and requested again
  EXPECT_EQ(drain_auto_heal(), std::vector<AutoHealEvent>{missing(60, 'b')});
  EXPECT_EQ(w.parked(), (SlotHashes{{60, hx('b')}}));
  // One deferral warning per 5 s over all of it.
  EXPECT_EQ(log.count("[FINALIZE→BFT] Deferred finalized slot"), 1u);
  w.wall.advance(std::chrono::seconds(5));
  EXPECT_FALSE(w.reconcile(60, 'b', 50));
  EXPECT_EQ(log.count("[FINALIZE→BFT] Deferred finalized slot"), 2u);
}

TEST(ForkReconcile, CatchUpAndReconcileShareOneThirtySecondStamp) {
  ReconcileWorld w;
  EXPECT_FALSE(w.reconcile(200, 'a', 100));
  EXPECT_EQ(drain_auto_heal(), std::vector<AutoHealEvent>{manual("finalize_bft_catchup_gap_100")});
  w.wall.advance(std::chrono::seconds(10));
  EXPECT_FALSE(w.reconcile(300, 'a', 100));  // another catch-up 10 s later
  EXPECT_FALSE(w.reconcile(90, 'a', 100));   // a fork reconcile in the same window
  EXPECT_TRUE(drain_auto_heal().empty());
  w.wall.advance(std::chrono::seconds(20));
  EXPECT_FALSE(w.reconcile(400, 'a', 100));
  EXPECT_EQ(drain_auto_heal(), std::vector<AutoHealEvent>{manual("finalize_bft_catchup_gap_300")});
  // A clock moved back counts as no time passed.
  w.wall.advance(-std::chrono::seconds(3'600));
  EXPECT_FALSE(w.reconcile(500, 'a', 100));
  EXPECT_TRUE(drain_auto_heal().empty());
}

TEST(ForkReconcile, TheParkedMapStaysBounded) {
  {
    ReconcileWorld w;
    {
      auto parked = run(w.engine->deferred_finalized_slots.write());
      for (std::uint64_t slot = 5'900; slot < 5'900 + 4'096; ++slot) (*parked)[slot] = hx('c');
    }
    EXPECT_FALSE(w.reconcile(10'000, 'a', 9'999));
    auto parked = w.parked();
    EXPECT_EQ(parked.size(), 4'093u);
    EXPECT_EQ(parked.begin()->first, 5'904u);
    EXPECT_EQ(parked.rbegin()->first, 10'000u);
  }
  // Far-ahead slots arriving in descending order: the cut by the newest slot removes nothing,
  // so the highest slots go.
  ReconcileWorld w;
  const std::uint64_t top = 1'000'000'000;
  for (std::uint64_t i = 0; i < 4'200; ++i) EXPECT_FALSE(w.reconcile(top - i, 'a', 10));
  auto parked = w.parked();
  EXPECT_EQ(parked.size(), 4'096u);
  EXPECT_EQ(parked.rbegin()->first, top - 104);
  drain_auto_heal();
}

}  // namespace
}  // namespace velta::vornic
