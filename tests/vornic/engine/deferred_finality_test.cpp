// Parked finalized slots published once their blocks are canonical, lowest first.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "vornic/engine/deferred_finality.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;

std::string slot_hash(std::uint64_t slot) { return fmt::format("{:064x}", slot + 0x1000); }
Hash32 slot_hash32(std::uint64_t slot) {
  Hash32 h{};
  (void)util::hex_decode_into(slot_hash(slot), h);
  return h;
}

// Finalized at 100; the chain runs 100..last; one validator voted YES for every block of it.
struct DeferredWorld {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};  // the checkpoint file lands here
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<runtime::RwLock<VornicBft>> handle;
  VornicBft* engine = nullptr;
  crypto::Ed25519KeyPair key = seeded_key(1);

  DeferredWorld(std::uint64_t last, bool with_db) {
    if (with_db) db = open_engine_db(dir);
    handle = std::make_shared<runtime::RwLock<VornicBft>>(nullptr, db);
    engine = &*run(handle->write());
    std::deque<blockchain::Block> chain;
    for (std::uint64_t slot = 100; slot <= last; ++slot) {
      chain.push_back(body_block(slot, slot, slot_hash(slot), slot == 100 ? hx('0') : slot_hash(slot - 1)));
      (*run(engine->vote_pool.write()))[slot].push_back(new_signed_vote(slot, slot_hash32(slot), {}, 1, key, true));
    }
    reset_global_chain(chain);
    run(engine->validator_set->write())->validators = {validator_of(key)};
    run(engine->finalized_slot.write()).operator*() = 100;
    EXPECT_TRUE(run(engine->tower.write())->advance_tower_root(100, slot_hash32(100)));
    store_global_finalized_slot(0);
  }
  void park(std::uint64_t slot) { (*run(engine->deferred_finalized_slots.write()))[slot] = slot_hash(slot); }
  std::uint64_t finalized() { return *run(engine->finalized_slot.read()); }
  SlotHashes parked() { return *run(engine->deferred_finalized_slots.read()); }
};

TEST(DeferredFinality, PublishesCanonicalSlotsLowestFirstInOneTick) {
  DeferredWorld w(110, false);
  for (std::uint64_t slot : {105u, 101u, 103u}) w.park(slot);
  w.park(120);  // its block has not arrived: stays parked, silently
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  test_support::CapturedLog log;
  runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
    auto mirror = deferred_finality_mirror(w.handle, blockchain::global_blockchain_state());
    co_await std::move(mirror);
  });
  // The first tick runs at once; the advances hand their file work to the blocking pool.
  for (int i = 0; i < 100'000 && !log.contains("[DEFERRED-FINALITY] Imported"); ++i) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(10ms);
  }
  std::vector<std::string> accepted;
  for (const auto& line : log.messages()) {
    if (line.starts_with("[FINALIZE→BFT] Accepted deferred finalized slot")) accepted.push_back(line);
  }
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_TRUE(accepted[0].starts_with("[FINALIZE→BFT] Accepted deferred finalized slot 101 hash="));
  EXPECT_TRUE(accepted[1].starts_with("[FINALIZE→BFT] Accepted deferred finalized slot 103 hash="));
  EXPECT_TRUE(accepted[2].starts_with("[FINALIZE→BFT] Accepted deferred finalized slot 105 hash="));
  EXPECT_EQ(log.count("[DEFERRED-FINALITY] Imported 3 canonical peer checkpoint(s) after local materialization"), 1u);
  EXPECT_EQ(w.finalized(), 105u);
  EXPECT_EQ(global_finalized_slot(), 105u);
  EXPECT_EQ(w.parked(), (SlotHashes{{120, slot_hash(120)}}));
  // The next tick finds nothing to publish and logs nothing.
  runtime::run_to_completion(ctx, clock->advance(500ms));
  EXPECT_EQ(log.count("[DEFERRED-FINALITY] Imported"), 1u);
  ctx.stop();
}

TEST(DeferredFinality, AtMostSixtyFourCandidatesPerPass) {
  DeferredWorld w(170, false);
  for (std::uint64_t slot = 101; slot <= 170; ++slot) w.park(slot);
  EXPECT_EQ(run(drain_deferred_finalized(*w.engine)), 64u);
  EXPECT_EQ(w.finalized(), 164u);
  EXPECT_EQ(run(drain_deferred_finalized(*w.engine)), 6u);
  EXPECT_EQ(w.finalized(), 170u);
  EXPECT_TRUE(w.parked().empty());
}

TEST(DeferredFinality, ASlotFinalityPassedDuringThePassIsRemovedAsStale) {
  DeferredWorld w(130, true);
  for (std::uint64_t slot : {105u, 110u, 130u}) w.park(slot);
  (*run(w.engine->deferred_finalized_slots.write()))[90] = slot_hash(90);  // passed before the pass: no candidate
  run(w.engine->vote_pool.write())->erase(130);  // 130 has no quorum: its advance refuses
  boost::asio::io_context ctx{1};
  std::optional<std::size_t> accepted;
  runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
    auto drain = drain_deferred_finalized(*w.engine);
    accepted = co_await std::move(drain);
  });
  ctx.poll();  // waits for the durable write of 105
  ASSERT_FALSE(accepted);
  // Another path finalizes 120 meanwhile.
  auto moved = w.engine->finalized_slot.try_write();
  ASSERT_TRUE(moved);
  **moved = 120;
  moved.reset();
  for (int i = 0; i < 100'000 && !accepted; ++i) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(10ms);
  }
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, 1u);  // 105; 110 was stale at its turn, 130 refused
  EXPECT_EQ(w.finalized(), 120u);
  EXPECT_TRUE(w.parked().empty());
}

}  // namespace
}  // namespace velta::vornic
