// The body of every block the node votes on is stored before the vote: a crash right after the
// vote leaves a tower locked on a block the restarted node still has and can build on.
#include <gtest/gtest.h>

#include "blockchain/stored_block.hpp"
#include "storage/keys.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "util/shutdown_gate.hpp"
#include "vornic/engine/leader_vote.hpp"
#include "vornic/engine/proposal_backup.hpp"
#include "vornic/engine/quorum_block_presence.hpp"
#include "vornic/engine/rehydrate.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/tower_persistence.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

// One run of the node over a data folder: its database, its engine and the process-wide
// proposal map. Destroying it drops everything held in memory, as a crash does.
struct NodeLife {
  std::shared_ptr<storage::Database> db;
  crypto::Ed25519KeyPair own = seeded_key(1);
  EngineHandle handle;
  VornicBft* engine = nullptr;

  explicit NodeLife(const test_support::TempDir& dir) : db(open_engine_db(dir)) {
    run(storage::PROPOSED_BLOCKS().write())->clear();
    handle = std::make_shared<runtime::RwLock<VornicBft>>(std::make_shared<const crypto::KeyPair>(own), db);
    engine = &*run(handle->write());
  }
  ~NodeLife() { run(storage::PROPOSED_BLOCKS().write())->clear(); }

  // What the start-up does with the engine: the tower, then the votes and proposals.
  void start_up(const test_support::TempDir& dir) {
    ASSERT_TRUE(run(decode_tower_snapshot(*engine, (dir.path() / "tower.bin").string())));
    run(rehydrate_bft_state(handle));
  }
  void propose(const blockchain::Block& block) {
    (*run(storage::PROPOSED_BLOCKS().write()))[block.slot].push_back(block);
  }
  std::optional<Bytes> backup(const std::string& hash) {
    return db->db().get(db->db().cf(storage::BUFFERED_BLOCKS_CF), storage::proposal_backup_key(hash)).value();
  }
  std::size_t stored_votes() { return storage::load_finality_votes(*db).value().size(); }
  std::uint64_t last_vote_slot() { return run(engine->tower.read())->last_vote_slot; }
};

// The process-wide chain state a restart rebuilds from the block store.
void store_into_chain(const blockchain::Block& block) {
  auto chain = run(blockchain::global_blockchain_state()->write());
  chain->chain.push_back(block);
  chain->index_block_hash(block.hash, block.index);
  chain->latest_block_hash = block.hash;
}

TEST(ProposalBackup, AVoteSurvivesACrashTogetherWithItsBlockAndTheChainGoesOnFromIt) {
  ScopedOwnVoteServices voting{gate_only(true)};
  test_support::TempDir dir;
  const auto genesis = body_block(0, 1, hx('1'), hx('0'));
  const auto locked = body_block(1, 2, hx('2'), genesis.hash);
  {
    reset_global_chain({genesis});
    NodeLife before(dir);
    before.propose(locked);
    run(create_leader_vote_for_block(*before.engine, 2, h32('2'), h32('1')));
    ASSERT_EQ(before.stored_votes(), 1u);
    auto stored = before.backup(locked.hash);
    ASSERT_TRUE(stored);
    EXPECT_EQ(blockchain::decode_stored_block(*stored).value(), locked);
  }  // killed before the block was finalized

  reset_global_chain({genesis});
  NodeLife after(dir);
  test_support::CapturedLog log;
  after.start_up(dir);
  EXPECT_EQ(after.last_vote_slot(), 2u);
  EXPECT_TRUE(log.contains("[BFT REHYDRATE] Restored 1 proposal backups into PROPOSED_BLOCKS (0 removed)"));

  // The held vote's quorum finds the block and stores it; the next block builds on it.
  std::vector<blockchain::Block> stored;
  QuorumBlockStore store = [&](const blockchain::Block& block) -> runtime::Task<Status> {
    stored.push_back(block);
    store_into_chain(block);
    co_return Status{};
  };
  EXPECT_EQ(run(ensure_quorum_block_local(*after.engine, 2, locked.hash, store)), QuorumBlockPresence::integrated);
  ASSERT_EQ(stored, std::vector<blockchain::Block>{locked});
  const auto next = body_block(2, 3, hx('3'), locked.hash);
  after.propose(next);
  run(create_leader_vote_for_block(*after.engine, 3, h32('3'), h32('2')));
  EXPECT_EQ(after.last_vote_slot(), 3u);
  EXPECT_EQ(after.stored_votes(), 2u);

  // The lock itself still holds: a block beside the locked one gets no vote.
  const auto beside = body_block(1, 4, hx('4'), genesis.hash);
  after.propose(beside);
  run(create_leader_vote_for_block(*after.engine, 4, h32('4'), h32('1')));
  EXPECT_EQ(after.last_vote_slot(), 3u);
}

TEST(ProposalBackup, NoVoteWithoutABodyOnceShutdownHasBegunOrInANonVotingRuntime) {
  ScopedOwnVoteServices voting{gate_only(true)};
  test_support::TempDir dir;
  reset_global_chain({body_block(0, 1, hx('1'), hx('0'))});
  NodeLife life(dir);
  test_support::CapturedLog log;
  run(create_leader_vote_for_block(*life.engine, 2, h32('2'), h32('1')));
  EXPECT_TRUE(log.contains(
      "[VOTE HOLD] No vote for slot 2 block 222222222222: its body could not be stored: block body not found locally"));

  life.propose(body_block(1, 2, hx('2'), hx('1')));
  util::node_shutdown_gate().close(std::chrono::milliseconds(0));
  run(create_leader_vote_for_block(*life.engine, 2, h32('2'), h32('1')));
  util::node_shutdown_gate().reopen();
  EXPECT_TRUE(log.contains("[VOTE HOLD] No vote for slot 2: shutdown in progress"));
  {
    // A runtime that may not store the vote keeps it out of the tower too.
    ScopedOwnVoteServices non_voting{gate_only(false)};
    run(create_leader_vote_for_block(*life.engine, 2, h32('2'), h32('1')));
  }
  EXPECT_EQ(run(life.engine->tower.read())->depth(), 0u);
  EXPECT_EQ(life.stored_votes(), 0u);
  EXPECT_FALSE(life.backup(hx('2')));
}

TEST(ProposalBackup, OldBackupsGoOnceTheirSlotIsFarBelowFinality) {
  test_support::TempDir dir;
  reset_global_chain({body_block(0, 1, hx('1'), hx('0'))});
  {
    NodeLife life(dir);
    const std::pair<std::uint64_t, char> blocks[] = {{10, 'a'}, {60, 'b'}, {100, 'c'}};
    for (auto [slot, digit] : blocks) {
      life.propose(body_block(slot, slot, hx(digit), hx('1')));
      ASSERT_TRUE(run(ensure_vote_body_durable(*life.engine, slot, hx(digit))));
    }
    *run(life.engine->finalized_slot.write()) = 80;
    life.propose(body_block(101, 101, hx('d'), hx('c')));
    ASSERT_TRUE(run(ensure_vote_body_durable(*life.engine, 101, hx('d'))));
    EXPECT_FALSE(life.backup(hx('a')));  // 32 or more below 80
    EXPECT_TRUE(life.backup(hx('b')));
    EXPECT_TRUE(life.backup(hx('c')));
    // A block already in the chain needs no backup.
    ASSERT_TRUE(run(ensure_vote_body_durable(*life.engine, 1, hx('1'))));
    EXPECT_FALSE(life.backup(hx('1')));
  }
  // At start-up, backups at or below the finalized slot go; the others come back.
  NodeLife again(dir);
  auto restored = run(restore_proposal_backups(*again.engine, 60));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->restored, 2u);
  EXPECT_EQ(restored->removed, 1u);
  EXPECT_FALSE(again.backup(hx('b')));
  auto proposed = run(storage::PROPOSED_BLOCKS().read());
  EXPECT_EQ(proposed->at(100).front().hash, hx('c'));
  EXPECT_EQ(proposed->at(101).front().hash, hx('d'));
}

}  // namespace
}  // namespace velta::vornic
