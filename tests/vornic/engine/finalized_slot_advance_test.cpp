// The engine's finalized-slot move and the checkpoint publication.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <rocksdb/db.h>

#include "consensus/vote_actor.hpp"
#include "node/config.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "vornic/engine/finalized_slot_advance.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

// The process-wide engine (registered once), emptied for each test.
VornicBft& registered_engine() {
  if (!global_bft_engine()) {
    GLOBAL_BFT_ENGINE.set(std::make_shared<runtime::RwLock<VornicBft>>(nullptr, nullptr));
  }
  auto handle = global_bft_engine();
  auto guard = run(handle->write());
  VornicBft& engine = *guard;
  *run(engine.finalized_slot.write()) = 0;
  run(engine.finalized_hash_by_slot.write())->clear();
  *run(engine.tower.write()) = VornicTower{};
  return engine;
}

TEST(SetFinalizedSlot, RefusalsAndTheDurableMove) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  reset_global_chain(linear_chain(6));
  auto db = open_engine_db(dir);
  auto engine = make_engine(db);
  run(set_finalized_slot(*engine, 5));
  EXPECT_EQ(log.count("[BFT] Refusing to set finalized_slot=5 without a recorded finalized hash"), 1u);
  run(engine->finalized_hash_by_slot.write())->emplace(5, hx('e'));
  run(set_finalized_slot(*engine, 5));
  EXPECT_EQ(log.count("[BFT] Refusing to set finalized_slot=5 hash=eeeeeeee because the block body is not local"), 1u);
  EXPECT_EQ(*run(engine->finalized_slot.read()), 0u);

  (*run(engine->finalized_hash_by_slot.write()))[5] = hx('5');
  run(set_finalized_slot(*engine, 5));
  EXPECT_EQ(*run(engine->finalized_slot.read()), 5u);
  EXPECT_GE(global_finalized_slot(), 5u);
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(storage::get_finalized_hash(*db, 5).value(), std::optional<std::string>(hx('5')));
  EXPECT_EQ(run(engine->tower.read())->root_slot, 5u);  // the empty tower followed

  // Not above the cursor: nothing written.
  (*run(engine->finalized_hash_by_slot.write()))[4] = hx('4');
  run(set_finalized_slot(*engine, 4));
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(5));
}

TEST(SetFinalizedSlot, AFailedDurableWriteLeavesMemoryAndTheGauge) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  reset_global_chain(linear_chain(6));
  auto db = open_engine_db(dir);
  ASSERT_TRUE(db->db().raw().DropColumnFamily(db->db().cf(storage::FINALIZED_HASHES_CF)).ok());
  auto engine = make_engine(db);
  store_global_finalized_slot(2);
  (*run(engine->finalized_hash_by_slot.write()))[5] = hx('5');
  run(set_finalized_slot(*engine, 5));
  EXPECT_EQ(log.count("[FINALITY DURABILITY] Refusing set_finalized_slot(5) because atomic persistence failed: "), 1u);
  EXPECT_EQ(*run(engine->finalized_slot.read()), 0u);
  EXPECT_EQ(global_finalized_slot(), 2u);
  EXPECT_EQ(run(engine->tower.read())->root_slot, 0u);
}

TEST(PublishCheckpoint, ValidationBeforeAnyLock) {
  auto chain = reset_global_chain();
  struct Case {
    std::string hash;
    std::uint64_t slot;
    std::string error;
  };
  const std::string bad62(62, 'a'), bad66(66, 'a'), nonhex = std::string(63, 'a') + "g", spaced = " " + hx('a') + " ";
  for (const Case& c : std::vector<Case>{
           {hx('a'), 0, "checkpoint slot must be greater than 0"},
           {"", 1, "checkpoint hash is empty"},
           {"   ", 1, "checkpoint hash is empty"},
           {bad62, 1, "checkpoint hash is not a 32-byte hex digest: " + bad62},
           {bad66, 1, "checkpoint hash is not a 32-byte hex digest: " + bad66},
           {nonhex, 1, "checkpoint hash is not a 32-byte hex digest: " + nonhex},
           {spaced, 1, "checkpoint hash is not a 32-byte hex digest: " + spaced}}) {
    auto guard = chain->try_write();  // a held chain lock shows no lock is taken
    auto result = run(publish_finalized_checkpoint(c.hash, chain, nullptr, "operator-local-tip", c.slot, false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

class Publish : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};
};

TEST_F(Publish, StubsBackOnlyMetadataAndConflictsAreRefused) {
  registered_engine();
  auto blocks = linear_chain(5);
  blocks[2].is_snapshot_stub = true;  // slot 3
  auto chain = reset_global_chain(blocks);
  auto stub = run(publish_finalized_checkpoint(hx('3'), chain, nullptr, "operator-local-tip", 3, false));
  EXPECT_EQ(stub.error(), "checkpoint slot/hash is not backed by a local non-stub block body (slot=3, hash=" + hx('3') + ")");
  auto refused = run(publish_finalized_checkpoint(hx('3'), chain, nullptr, "operator-restore-snapshot", 3, true));
  EXPECT_EQ(refused.error(),
            "BFT refused to publish checkpoint slot=3 hash=333333333333 until canonical materialization is visible");
  auto advanced = run(publish_finalized_checkpoint(hx('3'), chain, nullptr, "startup-cache-restore:x", 3, true));
  ASSERT_TRUE(advanced) << advanced.error();

  auto forked = linear_chain(5);
  forked.insert(forked.begin() + 3, body_block(3, 3, hx('e'), hx('2')));
  chain = reset_global_chain(forked);
  auto conflict = run(publish_finalized_checkpoint(hx('3'), chain, nullptr, "operator-local-tip", 3, false));
  EXPECT_EQ(conflict.error(), "local chain has a different non-stub block at checkpoint slot 3 (local=" + hx('e') +
                                  ", requested=" + hx('3') + ")");
  auto off_path = run(publish_finalized_checkpoint(hx('e'), chain, nullptr, "operator-local-tip", 3, false));
  EXPECT_EQ(off_path.error(),
            "checkpoint slot/hash is not on the local canonical parent-linked path (slot=3, hash=" + hx('e') + ")");
}

TEST_F(Publish, ForcedModeLowersEverythingOtherModesOnlyRaise) {
  test_support::CapturedLog log;
  VornicBft& engine = registered_engine();
  auto db = open_engine_db(dir);
  auto chain = reset_global_chain(linear_chain(5));
  {
    auto guard = run(chain->write());
    guard->finalized_slot = 500;
    guard->finalized_hashes = {{2, hx('2')}, {400, hx('f')}};
  }
  *run(engine.finalized_slot.write()) = 500;
  store_global_finalized_slot(500);

  // Outside forced mode the advance refuses another hash than the one final at the slot, and
  // nothing moves.
  (*run(engine.finalized_hash_by_slot.write()))[3] = hx('e');
  auto refused = run(publish_finalized_checkpoint(hx('3'), chain, db, "operator-local-tip", 3, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(run(chain->read())->finalized_slot, 500u);
  run(engine.finalized_hash_by_slot.write())->clear();

  auto forced = run(publish_finalized_checkpoint(hx('3'), chain, db, "snapshot-restore", 3, true));
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, (RecoveryCheckpoint{3, hx('3'), 3, "snapshot-restore"}));
  {
    auto guard = run(chain->read());
    EXPECT_EQ(guard->finalized_slot, 3u);
    EXPECT_FALSE(guard->finalized_hashes.contains(400));
    EXPECT_EQ(guard->finalized_hashes.at(3), hx('3'));
  }
  EXPECT_EQ(*run(engine.finalized_slot.read()), 3u);
  EXPECT_EQ(global_finalized_slot(), 3u);
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(3));
  EXPECT_TRUE(std::filesystem::exists(finalized_checkpoint_path(node::NodeConfig{})));
  if (!consensus::get_global_consensus_manager()) {
    EXPECT_EQ(log.count("[RECOVERY-CHECKPOINT] Published finalized checkpoint slot=3 hash=333333333333 "
                        "source=snapshot-restore metadata_only=true"),
              1u);
  }
}

// Registers the process-wide consensus manager: keep it the last test of the file.
TEST_F(Publish, ABusyManagerFailsAfterTheEarlierStores) {
  registered_engine();
  auto db = open_engine_db(dir);
  auto chain = reset_global_chain(linear_chain(5));
  consensus::consensus_registry().set_global_consensus_manager(
      consensus::make_manager_handle(consensus::ConsensusManager({}, hx('0'), 1)));
  auto manager = consensus::get_global_consensus_manager();
  auto held = manager->try_write();
  ASSERT_TRUE(held);
  auto result = run(publish_finalized_checkpoint(hx('4'), chain, db, "snapshot-restore", 4, true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ConsensusManager lock timeout while publishing checkpoint slot 4");
  EXPECT_EQ(run(chain->read())->finalized_slot, 4u);
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(4));
  EXPECT_TRUE(std::filesystem::exists(finalized_checkpoint_path(node::NodeConfig{})));
  { auto released = std::move(held); }
  ASSERT_TRUE(run(publish_finalized_checkpoint(hx('5'), chain, db, "snapshot-restore", 5, true)));
  auto guard = manager->try_read();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->finalized_slot, 5u);
  EXPECT_EQ((*guard)->finalized_hashes.at(5), hx('5'));
}

}  // namespace
}  // namespace velta::vornic
