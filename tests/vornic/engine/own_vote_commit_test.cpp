// The node's own vote: one durable batch with the tower, and the append-persist-withdraw step
// shared by every path that casts it.
#include <gtest/gtest.h>

#include <memory>
#include <rocksdb/db.h>

#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/self_vote_persistence.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct OwnVoteWorld {
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  crypto::Ed25519KeyPair own = seeded_key(1);
  std::unique_ptr<VornicBft> engine = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(own), db);

  SignedVote vote(const crypto::Ed25519KeyPair& key, std::uint64_t slot, char block) {
    return new_signed_vote(slot, h32(block), h32('0'), 2, key, true);
  }
  std::vector<SignedVote> pooled(std::uint64_t slot) {
    auto pool = run(engine->vote_pool.read());
    auto it = pool->find(slot);
    return it == pool->end() ? std::vector<SignedVote>{} : it->second;
  }
  void break_vote_store() {
    ASSERT_TRUE(db->db().raw().DropColumnFamily(db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  }
};

TEST(SelfVotePersistence, StoresVoteAndTowerTogetherAndDropsTheRecoveryCopy) {
  OwnVoteWorld w;
  ASSERT_TRUE(w.db->db().put(w.db->db().cf(storage::META_CF), storage::META_TOWER_RECOVERY_STATE, Bytes{1, 2, 3}));
  {
    auto tower = run(w.engine->tower.write());
    ASSERT_TRUE(tower->tower_check_vote(7, h32('b'), h32('a'), {}));
  }
  const SignedVote v = w.vote(w.own, 7, 'b');
  EXPECT_TRUE(run(persist_self_vote_and_tower(*w.engine, v, 7)));
  EXPECT_EQ(storage::load_finality_votes(*w.db).value(), std::vector<SignedVote>{v});
  auto stored = storage::load_tower_state(*w.db).value();
  ASSERT_TRUE(stored);
  auto decoded = decode_tower_disk_state(*stored).value();
  VornicTower tower;
  restore_tower_from_disk_state(tower, decoded);
  ASSERT_EQ(tower.votes.size(), 1u);
  EXPECT_EQ(tower.votes.back().slot, 7u);
  EXPECT_FALSE(storage::load_tower_recovery_state(*w.db).value());
}

TEST(SelfVotePersistence, AFailedWriteStoresNothingAndWithoutADatabaseNothingIsWritten) {
  OwnVoteWorld w;
  w.break_vote_store();
  test_support::CapturedLog log;
  EXPECT_FALSE(run(persist_self_vote_and_tower(*w.engine, w.vote(w.own, 7, 'b'), 7)));
  EXPECT_TRUE(log.has("[SELF-VOTE DB] Failed to atomically persist signed vote + tower for slot 7: DB atomic "
                      "self-vote/tower write error: ",
                      util::log::Level::error));
  EXPECT_FALSE(storage::load_tower_state(*w.db).value());

  auto placeholder = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(w.own), nullptr);
  EXPECT_TRUE(run(persist_self_vote_and_tower(*placeholder, w.vote(w.own, 7, 'b'), 7)));
}

TEST(OwnVoteCommit, AppendsOncePersistsAndWithdrawsOnFailure) {
  const auto peer1 = seeded_key(2), peer2 = seeded_key(3);
  struct Case {
    const char* name;
    std::vector<int> before;  // 0: own vote for another block, 1 and 2: the peers
    bool broken_store;
    OwnVoteOutcome outcome;
    std::size_t count;
    std::vector<int> after;  // 9: the new vote
  };
  for (const Case& c : std::vector<Case>{
           {"opens the slot", {}, false, OwnVoteOutcome::persisted, 1, {9}},
           {"joins two peers", {1, 2}, false, OwnVoteOutcome::persisted, 3, {1, 2, 9}},
           {"already voted for another block", {1, 0}, false, OwnVoteOutcome::already_voted, 2, {1, 0}},
           {"persistence fails", {1, 2}, true, OwnVoteOutcome::persist_failed, 3, {1, 2}},
       }) {
    SCOPED_TRACE(c.name);
    OwnVoteWorld w;
    auto make = [&](int who) {
      switch (who) {
        case 0: return w.vote(w.own, 5, 'c');
        case 1: return w.vote(peer1, 5, 'b');
        case 2: return w.vote(peer2, 5, 'b');
        default: return w.vote(w.own, 5, 'b');
      }
    };
    for (int who : c.before) (*run(w.engine->vote_pool.write()))[5].push_back(make(who));
    if (c.broken_store) w.break_vote_store();
    auto result = run(commit_own_vote(*w.engine, make(9)));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.votes_in_slot, c.count);
    std::vector<SignedVote> expected;
    for (int who : c.after) expected.push_back(make(who));
    auto got = w.pooled(5);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].validator, expected[i].validator);
      EXPECT_EQ(got[i].block_hash, expected[i].block_hash);
    }
    if (!c.broken_store) {
      EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), c.outcome == OwnVoteOutcome::persisted ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace velta::vornic
