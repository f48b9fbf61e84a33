// The tower's stored copies: the start-up choice, the checkpoint reset and the root sync.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "storage/proposed_blocks.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

Bytes tower_bytes(std::uint64_t root_slot, std::uint64_t last_vote_slot, char root_digit) {
  VornicTower t;
  t.root_slot = root_slot;
  t.root_hash = h32(root_digit);
  t.last_vote_slot = last_vote_slot;
  return *encode_tower_disk_state(tower_to_disk_state(t));
}

void put_meta(const storage::Database& db, std::string_view key, const Bytes& value) {
  ASSERT_TRUE(db.db().put(db.db().cf(storage::META_CF), key, value));
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(TowerLoad, ChoosesTheMoreAdvancedCopyAndTheDatabaseOnTies) {
  struct Case {
    std::uint64_t db_root, db_last, file_root, file_last;
    char winner;
  };
  for (const Case& c : {Case{10, 5, 9, 50, 'd'}, Case{9, 50, 10, 5, 'f'}, Case{10, 11, 10, 12, 'f'},
                        Case{10, 12, 10, 11, 'd'}, Case{10, 12, 10, 12, 'd'}}) {
    test_support::TempDir dir;
    auto db = open_engine_db(dir);
    put_meta(*db, storage::META_TOWER_STATE, tower_bytes(c.db_root, c.db_last, 'd'));
    const std::string file = (dir.path() / "tower.bin").string();
    write_file(file, tower_bytes(c.file_root, c.file_last, 'f'));
    auto engine = make_engine(db);
    ASSERT_TRUE(run(decode_tower_snapshot(*engine, file)));
    auto tower = run(engine->tower.read());
    EXPECT_EQ(tower->root_hash, h32(c.winner)) << c.db_root << "/" << c.db_last << " vs " << c.file_root << "/"
                                               << c.file_last;
  }
}

TEST(TowerLoad, RecoveryKeyWinsAndCorruptCopiesFail) {
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  const std::string file = (dir.path() / "tower.bin").string();
  put_meta(*db, storage::META_TOWER_STATE, tower_bytes(50, 50, 'd'));
  write_file(file, tower_bytes(60, 60, 'f'));
  put_meta(*db, storage::META_TOWER_RECOVERY_STATE, tower_bytes(5, 5, 'a'));
  auto engine = make_engine(db);
  ASSERT_TRUE(run(decode_tower_snapshot(*engine, file)));
  EXPECT_EQ(run(engine->tower.read())->root_hash, h32('a'));

  put_meta(*db, storage::META_TOWER_RECOVERY_STATE, Bytes{1, 2, 3});
  auto failed = run(decode_tower_snapshot(*engine, file));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("decode durable recovery tower state: ")) << failed.error();

  write_file(file, Bytes{9});
  auto bad_file = run(decode_tower_snapshot(*engine, file));
  ASSERT_FALSE(bad_file);
  EXPECT_TRUE(bad_file.error().starts_with("decode tower snapshot " + file + ": ")) << bad_file.error();
}

TEST(TowerLoad, NothingStoredLeavesTheTower) {
  auto engine = make_engine(nullptr);
  run(engine->tower.write())->root_slot = 7;
  test_support::TempDir dir;
  ASSERT_TRUE(run(decode_tower_snapshot(*engine, (dir.path() / "missing.bin").string())));
  EXPECT_EQ(run(engine->tower.read())->root_slot, 7u);
}

TEST(TowerReset, RefusesBadHashesAndChangesNothing) {
  auto engine = make_engine(nullptr);
  test_support::TempDir dir;
  const std::string file = (dir.path() / "t" / "tower.bin").string();
  EXPECT_EQ(run(reset_to_checkpoint(*engine, std::string(62, 'a'), 5, file)).error(),
            "checkpoint hash must be 32 bytes");
  EXPECT_TRUE(run(reset_to_checkpoint(*engine, "zz", 5, file)).error().starts_with("decode checkpoint hash: "));
  EXPECT_EQ(run(reset_to_checkpoint(*engine, hx('0'), 5, file)).error(), "refusing zero quorum checkpoint hash");
  EXPECT_EQ(run(engine->tower.read())->counters.reroots, 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(TowerReset, PersistsPrunesAndSurvivesARestartWithoutTheFile) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  auto engine = make_engine(db);
  const std::string file = (dir.path() / "nested" / "tower.bin").string();
  {
    auto pool = run(engine->vote_pool.write());
    for (std::uint64_t s : {99, 100, 101, 150}) (*pool)[s].push_back(SignedVote{});
  }
  run(engine->proposals.write())->emplace(101, blockchain::Block{});
  run(engine->deferred_finalized_slots.write())->emplace(120, hx('c'));
  {
    auto proposed = run(storage::PROPOSED_BLOCKS().write());
    proposed->clear();
    (*proposed)[100].push_back({});
    (*proposed)[130].push_back({});
  }
  verified_block_registry().clear();
  record_verified_block(100, "kept", "p");
  record_verified_block(140, "gone", "p");

  ASSERT_TRUE(run(reset_to_checkpoint(*engine, hx('b'), 100, file)));
  EXPECT_EQ(log.count("(votes=2, proposals=1, global_proposals=1, execution_markers=1)"), 1u);
  EXPECT_EQ(run(engine->vote_pool.read())->size(), 2u);
  EXPECT_TRUE(run(engine->deferred_finalized_slots.read())->empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(verified_block_registry().lookup("kept"));

  auto normal = storage::load_tower_state(*db);
  auto recovery = storage::load_tower_recovery_state(*db);
  ASSERT_TRUE(normal && *normal && recovery && *recovery);
  EXPECT_EQ(**normal, **recovery);

  std::filesystem::remove(file);
  auto restarted = make_engine(db);
  ASSERT_TRUE(run(decode_tower_snapshot(*restarted, file)));
  auto tower = run(restarted->tower.read());
  EXPECT_EQ(tower->root_slot, 100u);
  EXPECT_EQ(tower->root_hash, h32('b'));
  EXPECT_EQ(tower->counters.reroots, 1u);
}

TEST(TowerReset, ABusyProposalCacheIsSkippedAfterItsBound) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto engine = make_engine(nullptr);
  {
    auto proposed = run(storage::PROPOSED_BLOCKS().write());
    proposed->clear();
    (*proposed)[30].push_back({});
  }
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    auto writer = storage::PROPOSED_BLOCKS().try_write();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  ASSERT_TRUE(run(reset_to_checkpoint(*engine, hx('b'), 10, (dir.path() / "tower.bin").string())));
  done.set_value();
  holder.join();
  EXPECT_EQ(log.count("[BFT CHECKPOINT RESET] Timed out pruning global proposal cache above slot 10"), 1u);
  EXPECT_EQ(log.count("global_proposals=0"), 1u);
  EXPECT_EQ(run(storage::PROPOSED_BLOCKS().read())->size(), 1u);
}

TEST(TowerRootSync, FastForwardsOnlyAnEmptyStaleTowerToACanonicalHash) {
  auto chain = linear_chain(5);
  reset_global_chain(chain);
  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 3;
  run(engine->finalized_hash_by_slot.write())->emplace(3, hx('3'));
  // A tower holding a vote is left alone however far behind its root is.
  {
    auto tower = run(engine->tower.write());
    tower->votes.push_back(TowerVote{1, h32('1'), 1, 1, 1.0, 0});
  }
  run(sync_tower_root(*engine));
  EXPECT_EQ(run(engine->tower.read())->root_slot, 0u);
  run(engine->tower.write())->votes.clear();
  run(sync_tower_root(*engine));
  auto tower = run(engine->tower.read());
  EXPECT_EQ(tower->root_slot, 3u);
  EXPECT_EQ(tower->root_hash, h32('3'));
}

}  // namespace
}  // namespace velta::vornic
