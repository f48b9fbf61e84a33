// Moving the finalized cursor on restored metadata and repairing an orphaned cursor.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node/config.hpp"
#include "storage/records.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "util/env.hpp"
#include "vornic/engine/checkpoint_cache.hpp"
#include "vornic/engine/finality_recovery.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

TEST(MetadataSource, TagsAndRecoveryMode) {
  struct Case {
    const char* source;
    bool recovery;
    MetadataPath path;
  };
  for (const Case& c : {Case{"snapshot-restore", false, MetadataPath::Replace},
                        Case{"snapshot-restore", true, MetadataPath::Replace},
                        Case{"startup-cache-restore:operator-local-tip", false, MetadataPath::Advance},
                        Case{"startup-cache-restore:", false, MetadataPath::Advance},
                        Case{"startup-cache-restore", false, MetadataPath::Refuse},
                        Case{"Snapshot-Restore", false, MetadataPath::Refuse},
                        Case{"snapshot-restore ", false, MetadataPath::Refuse},
                        Case{"snapshot-restore ", true, MetadataPath::Advance},
                        Case{"operator", false, MetadataPath::Refuse},
                        Case{"operator", true, MetadataPath::Advance}}) {
    EXPECT_EQ(classify_metadata_source(c.source, c.recovery), c.path) << c.source << " " << c.recovery;
  }
  // The recovery switch's exact spellings.
  for (const char* on : {"1", "yes", "YES", "true", "TRUE"}) EXPECT_TRUE(util::is_truthy_env_text(on)) << on;
  for (const char* off : {"True", " 1", "on", "1 "}) EXPECT_FALSE(util::is_truthy_env_text(off)) << off;
}

TEST(MetadataRecovery, SlotZeroEmptyHashAndRefusedSourceChangeNothing) {
  test_support::CapturedLog log;
  auto engine = make_engine(nullptr);
  EXPECT_FALSE(run(recover_bft_from_metadata(*engine, hx('a'), "snapshot-restore", 0)));
  EXPECT_FALSE(run(recover_bft_from_metadata(*engine, "", "snapshot-restore", 5)));
  EXPECT_EQ(log.count(""), 0u);
  EXPECT_FALSE(run(recover_bft_from_metadata(*engine, hx('a'), "operator", 5)));
  EXPECT_EQ(log.count("[BFT RECOVERY] Refusing metadata checkpoint slot=5 source=operator because recovery mode is off"),
            1u);
  EXPECT_TRUE(run(engine->finalized_hash_by_slot.read())->empty());
}

TEST(MetadataRecovery, AdvanceBelowTheCursorRecordsTheHashOnly) {
  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 100;
  run(engine->deferred_finalized_slots.write())->emplace(90, hx('d'));
  raise_global_finalized_slot(100);
  EXPECT_TRUE(run(recover_bft_from_metadata(*engine, hx('a'), "startup-cache-restore:x", 90)));
  EXPECT_EQ(*run(engine->finalized_slot.read()), 100u);
  EXPECT_EQ(run(engine->finalized_hash_by_slot.read())->at(90), hx('a'));
  EXPECT_TRUE(run(engine->deferred_finalized_slots.read())->empty());
  EXPECT_GE(global_finalized_slot(), 100u);
}

TEST(MetadataRecovery, SnapshotReplaceLowersTheCursorAndClearsBranchState) {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd(dir.path());
  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 500;
  store_global_finalized_slot(500);
  {
    auto hashes = run(engine->finalized_hash_by_slot.write());
    (*hashes)[200] = hx('1');
    (*hashes)[300] = hx('2');
    (*hashes)[500] = hx('5');
  }
  (*run(engine->vote_pool.write()))[10].push_back(SignedVote{});
  run(engine->proposals.write())->emplace(10, blockchain::Block{});
  run(engine->deferred_finalized_slots.write())->emplace(5, hx('9'));
  EXPECT_TRUE(run(recover_bft_from_metadata(*engine, hx('c'), "snapshot-restore", 300)));
  EXPECT_EQ(*run(engine->finalized_slot.read()), 300u);
  auto hashes = run(engine->finalized_hash_by_slot.read());
  EXPECT_EQ(*hashes, (SlotHashes{{200, hx('1')}, {300, hx('c')}}));
  EXPECT_TRUE(run(engine->vote_pool.read())->empty());
  EXPECT_TRUE(run(engine->proposals.read())->empty());
  EXPECT_TRUE(run(engine->deferred_finalized_slots.read())->empty());
  EXPECT_EQ(global_finalized_slot(), 300u);
  EXPECT_EQ(run(engine->tower.read())->root_slot, 300u);
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slots 1..9 on the canonical chain; the checkpoint candidate is slot 5 ('5' * 64).
    reset_global_chain(linear_chain(9));
  }
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};
};

TEST_F(Reconcile, DeclinesWhenNothingNeedsRepair) {
  test_support::CapturedLog log;
  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 5;
  EXPECT_FALSE(run(reconcile_finalized_cursor(*engine, hx('5'), 5)));  // cursor not above
  EXPECT_FALSE(run(reconcile_finalized_cursor(*engine, hx('e'), 5)));  // checkpoint not canonical
  *run(engine->finalized_slot.write()) = 8;
  run(engine->finalized_hash_by_slot.write())->emplace(8, hx('8'));
  EXPECT_FALSE(run(reconcile_finalized_cursor(*engine, hx('5'), 5)));  // canonical cursor
  EXPECT_EQ(log.count("[FINALITY RECONCILE] Refusing to lower canonical finalized checkpoint 8:88888888 to 5:55555555"),
            1u);
  EXPECT_EQ(*run(engine->finalized_slot.read()), 8u);
}

TEST_F(Reconcile, ReplacesAnOrphanedCursorAndPersistsIt) {
  auto db = open_engine_db(dir);
  auto engine = make_engine(db);
  *run(engine->finalized_slot.write()) = 120;
  raise_global_finalized_slot(120);
  {
    auto hashes = run(engine->finalized_hash_by_slot.write());
    (*hashes)[120] = hx('e');  // off the chain
    (*hashes)[110] = hx('f');
  }
  {
    auto deferred = run(engine->deferred_finalized_slots.write());
    (*deferred)[4] = "x";
    (*deferred)[5] = "y";
    (*deferred)[6] = "z";
  }
  EXPECT_TRUE(run(reconcile_finalized_cursor(*engine, hx('5'), 5)));
  EXPECT_EQ(*run(engine->finalized_slot.read()), 5u);
  EXPECT_EQ(*run(engine->finalized_hash_by_slot.read()), (SlotHashes{{5, hx('5')}}));
  EXPECT_EQ(*run(engine->deferred_finalized_slots.read()), (SlotHashes{{6, "z"}}));
  EXPECT_GE(global_finalized_slot(), 120u);
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(5));
  std::ifstream in(finalized_checkpoint_path(node::NodeConfig{}));
  std::stringstream text;
  text << in.rdbuf();
  auto cached = decode_recovery_checkpoint(text.str());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (RecoveryCheckpoint{5, hx('5'), 9, "quorum-orphan-reconcile"}));
}

TEST_F(Reconcile, CursorWithoutHashAndBusyChainLockGiveHeightZero) {
  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 7;  // no hash recorded for 7: orphaned
  auto state = blockchain::global_blockchain_state();
  boost::asio::io_context ctx(1);
  // Hold the deferred slots so the repair stops just before its cache step, then take the
  // chain's write lock and let it go on.
  auto deferred = run(engine->deferred_finalized_slots.write());
  std::optional<bool> answer;
  auto repair = [&]() -> runtime::Task<void> { answer = co_await reconcile_finalized_cursor(*engine, hx('5'), 5); };
  boost::asio::co_spawn(ctx, repair(), boost::asio::detached);
  ctx.poll();
  ASSERT_FALSE(answer);
  auto chain = state->try_write();
  ASSERT_TRUE(chain);
  { auto released = std::move(deferred); }
  ctx.run();
  ASSERT_EQ(answer, std::optional<bool>(true));
  EXPECT_EQ(*run(engine->finalized_slot.read()), 5u);
  std::ifstream in(finalized_checkpoint_path(node::NodeConfig{}));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(decode_recovery_checkpoint(text.str()).value().block_height, 0u);
}

}  // namespace
}  // namespace velta::vornic
