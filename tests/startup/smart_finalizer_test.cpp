// The smart finalizer on a test clock: batches, empty slots, shred rebuilds, GAP-SKIP, the
// marker repair and the voting figures of the commit line.
#include "startup/tasks/smart_finalizer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "blockchain/block_hash.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

std::string finalizer_hash(std::uint64_t slot) {
  std::string h = fmt::format("{:064x}", slot);
  return h;
}

blockchain::Block finalizer_body(std::uint64_t slot, const std::string& hash, const std::string& parent = "") {
  blockchain::Block b;
  b.index = slot;
  b.slot = slot;
  b.hash = hash;
  b.previous_hash = parent;
  b.signature = "sig";
  return b;
}

struct FinalizerWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  vornic::EngineHandle engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  std::shared_ptr<PendingShredSets> shreds = std::make_shared<PendingShredSets>();
  storage::ProposedBlocks proposed;
  SmartFinalizerDeps deps;
  CapturedLog log;

  FinalizerWorld() {
    runtime::use_test_clock(ctx, clock);
    deps.engine = engine;
    deps.chain = chain;
    deps.shred_sets = shreds;
    deps.proposed = &proposed;
  }
  ~FinalizerWorld() {
    tasks.cancel_all();
    ctx.poll();
  }
  vornic::VornicBft& bft() { return const_cast<vornic::VornicBft&>(*runtime::run_to_completion(engine->read())); }
  void finalize(std::uint64_t slot) { *runtime::run_to_completion(bft().finalized_slot.write()) = slot; }
  void hash_at(std::uint64_t slot, std::string hash) {
    (*runtime::run_to_completion(bft().finalized_hash_by_slot.write()))[slot] = std::move(hash);
  }
  void propose(const blockchain::Block& b) { (*runtime::run_to_completion(proposed.write()))[b.slot].push_back(b); }
  std::size_t proposed_at(std::uint64_t slot) {
    auto map = runtime::run_to_completion(proposed.read());
    return map->contains(slot) ? map->at(slot).size() : 0;
  }
  void start() {
    ASSERT_TRUE(tasks.try_spawn(smart_finalizer(deps)));
    ctx.poll();
  }
  void advance(runtime::Duration by) {
    for (runtime::Duration done{}; done < by; done += 50ms) {
      runtime::run_to_completion(ctx, clock->advance(50ms));
      ctx.poll();
    }
  }
};

TEST(SmartFinalizer, CommitsInBatchesOfTen) {
  FinalizerWorld w;
  w.start();
  EXPECT_TRUE(w.log.contains("SMART FINALIZER: Starting at slot 0 (no spam mode)"));
  for (std::uint64_t s = 1; s <= 25; ++s) {
    w.hash_at(s, finalizer_hash(s));
    w.propose(finalizer_body(s, finalizer_hash(s)));
  }
  w.propose(finalizer_body(3, finalizer_hash(3)));  // already there: not appended again, still committed
  w.finalize(25);
  w.advance(1s);
  EXPECT_TRUE(w.log.contains("FINALIZER: Committed 10 blocks (slots 1-10), skipped=0 (no_hash:0 invalid_hash:0 "
                             "shreds_timeout:0 slot_mismatch:0 commit_err:0)"));
  EXPECT_TRUE(w.log.contains("FINALIZER: Committed 10 blocks (slots 11-20)"));
  EXPECT_TRUE(w.log.contains("FINALIZER: Committed 5 blocks (slots 21-25)"));
  EXPECT_EQ(w.log.count("action=commit"), 25u);
  EXPECT_EQ(w.proposed_at(3), 2u);
}

TEST(SmartFinalizer, EmptySlotsAreSkippedAndTheNextBlockCommittedInTheSameBatch) {
  FinalizerWorld w;
  w.start();
  w.hash_at(3, finalizer_hash(3));
  w.propose(finalizer_body(3, finalizer_hash(3)));
  w.finalize(3);
  w.advance(300ms);
  EXPECT_TRUE(w.log.contains("[FINALIZER] Skipping 2 legitimate empty finalized slot(s) 1..2; next finalized block is slot 3"));
  EXPECT_TRUE(w.log.contains("FINALIZER: Committed 1 blocks (slots 1-3), skipped=0"));
}

TEST(SmartFinalizer, ShredRebuildsNeedSixtyFourShredsAndTheBftHash) {
  FinalizerWorld w;
  blockchain::Block rebuilt = finalizer_body(1, "");
  rebuilt.hash = blockchain::compute_block_hash(rebuilt);
  Hash32 key{};
  ASSERT_TRUE(util::hex_decode_into(rebuilt.hash, key));
  int decodes = 0;
  blockchain::Block answer = rebuilt;
  w.deps.decode_block_from_shreds = [&](const std::vector<shred::Shred>&) -> Result<blockchain::Block> {
    ++decodes;
    return answer;
  };
  (*runtime::run_to_completion(w.shreds->write()))[key].resize(63);
  w.hash_at(1, rebuilt.hash);
  w.start();
  w.finalize(1);
  w.advance(3500ms);
  EXPECT_EQ(decodes, 0);
  EXPECT_EQ(w.proposed_at(1), 0u);

  // 64 shreds, but the rebuilt block hashes differently: taken as not found.
  (*runtime::run_to_completion(w.shreds->write()))[key].resize(64);
  answer.previous_hash = std::string(64, 'e');
  w.advance(1500ms);
  EXPECT_GE(decodes, 1);
  EXPECT_EQ(w.proposed_at(1), 0u);

  answer = rebuilt;
  w.advance(1500ms);
  EXPECT_EQ(w.proposed_at(1), 1u);
  EXPECT_TRUE(w.log.contains("FINALIZER: Committed 1 blocks (slots 1-1)"));
}

TEST(SmartFinalizer, GapSkipNeedsOneHundredOneSkipsAndAGapOfFiftyOne) {
  for (std::uint64_t finalized : {50u, 51u}) {
    FinalizerWorld w;
    w.hash_at(1, "zz");  // invalid: counted without waiting for shreds
    w.start();
    w.finalize(finalized);
    w.advance(130s);
    const std::string line = fmt::format(
        "FINALIZER GAP-SKIP: 101 consecutive skips, BFT at slot {} but stuck at 0. Fast-forwarding by {} slots",
        finalized, finalized);
    EXPECT_EQ(w.log.contains(line), finalized == 51) << finalized;
    EXPECT_TRUE(w.log.contains("consecutive skips (no_hash:0 invalid_hash:1"));
  }
}

TEST(SmartFinalizer, MarkerRepairOnlyForAHashOnTheLocalCanonicalPath) {
  for (bool on_path : {true, false}) {
    FinalizerWorld w;
    {
      auto chain = runtime::run_to_completion(w.chain->write());
      chain->chain = {finalizer_body(1, finalizer_hash(1), std::string(64, '0')), finalizer_body(2, finalizer_hash(2), finalizer_hash(1)),
                      finalizer_body(3, finalizer_hash(3), finalizer_hash(2))};
    }
    w.finalize(3);
    w.hash_at(3, on_path ? finalizer_hash(3) : finalizer_hash(33));
    w.start();  // starts at slot 3: nothing to commit
    w.advance(2500ms);
    const std::uint64_t marker = runtime::run_to_completion(w.chain->read())->finalized_slot;
    if (on_path) {
      EXPECT_EQ(marker, 3u);
      EXPECT_TRUE(w.log.contains("FINALIZER MARKER-REPAIR: Repaired local finalized marker 0 -> 3 hash 00000000"));
    } else {
      EXPECT_EQ(marker, 0u);
      EXPECT_TRUE(w.log.contains("FINALIZER MARKER-REPAIR: Not repairing marker to slot 3 because BFT hash 00000000"));
    }
  }
}

TEST(SmartFinalizer, VotingFiguresAreZeroWhileTheEngineIsBusy) {
  FinalizerWorld w;
  {
    auto set = std::make_shared<runtime::RwLock<genesis::ValidatorSet>>();
    auto guard = runtime::run_to_completion(set->write());
    guard->validators.emplace_back(Hash32{1}, 100);
    guard->validators.emplace_back(Hash32{2}, 200);
    w.bft().validator_set = set;
  }
  (*runtime::run_to_completion(w.bft().vote_pool.write()))[1].resize(2);
  w.hash_at(1, finalizer_hash(1));
  w.propose(finalizer_body(1, finalizer_hash(1)));

  blockchain::Block second = finalizer_body(2, "");
  second.hash = blockchain::compute_block_hash(second);
  Hash32 key{};
  ASSERT_TRUE(util::hex_decode_into(second.hash, key));
  (*runtime::run_to_completion(w.shreds->write()))[key].resize(64);
  w.hash_at(2, second.hash);
  std::optional<runtime::WriteGuard<vornic::VornicBft>> held;
  w.deps.decode_block_from_shreds = [&](const std::vector<shred::Shred>&) -> Result<blockchain::Block> {
    held = w.engine->try_write();  // the engine is busy when the commit asks
    return second;
  };
  w.start();
  w.finalize(2);
  w.advance(250ms);
  held.reset();
  EXPECT_TRUE(w.log.contains("finalizer: slot=1 have_block_hash=true votes_collected=2 threshold=201 action=commit"));
  EXPECT_TRUE(w.log.contains("finalizer: slot=2 have_block_hash=true votes_collected=0 threshold=0 action=commit"));
}

}  // namespace
}  // namespace velta::startup
