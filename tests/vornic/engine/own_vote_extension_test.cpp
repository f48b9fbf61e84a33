// Extension of the node's own votes along the local chain.
#include <gtest/gtest.h>

#include "storage/records.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/own_vote_extension.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct ExtensionWorld {
  ScopedOwnVoteServices own_services{gate_only(true)};
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  crypto::Ed25519KeyPair own = seeded_key(1);
  std::unique_ptr<VornicBft> engine = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(own), db);
  std::vector<SignedVote> sent;
  VoteBroadcast broadcast = [this](SignedVote v) -> runtime::Task<void> {
    sent.push_back(std::move(v));
    co_return;
  };

  explicit ExtensionWorld(std::deque<blockchain::Block> chain) {
    reset_global_chain(std::move(chain));
    auto tower = run(engine->tower.write());
    tower->votes.push_back(TowerVote{.slot = 50, .block_hash = h32('a')});
    tower->last_vote_slot = 50;
  }
  std::size_t extend() { return run(extend_own_votes(*engine, 10, 60, broadcast)); }
  std::vector<std::uint64_t> own_pooled_slots() {
    auto pool = run(engine->vote_pool.read());
    std::vector<std::uint64_t> out;
    for (const auto& [slot, votes] : *pool) {
      if (holds_own_vote(*engine, votes)) out.push_back(slot);
    }
    return out;
  }
};

blockchain::Block ext_block(std::uint64_t slot, char hash, char parent) {
  return body_block(slot, slot, hx(hash), hx(parent));
}

TEST(OwnVoteExtension, VotesEachNextBlockFromTheNewestTowerVote) {
  ExtensionWorld w({ext_block(51, 'b', 'a'), ext_block(52, 'c', 'b')});
  test_support::CapturedLog log;
  EXPECT_EQ(w.extend(), 2u);
  EXPECT_EQ(w.own_pooled_slots(), (std::vector<std::uint64_t>{51, 52}));
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[1].block_hash, h32('c'));
  EXPECT_EQ(w.sent[1].parent_hash, h32('b'));
  EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), 2u);
  EXPECT_EQ(log.count("[VORNIC CONVERGENCE] Extended vote along canonical chain to slot 52 (finalized 10)"), 1u);
}

TEST(OwnVoteExtension, FollowsParentHashAndChainOrder) {
  auto first = ext_block(51, 'b', 'a');
  first.previous_hash.clear();
  first.parent_hash = hx('a');
  ExtensionWorld w({first, ext_block(51, 'd', 'a')});
  EXPECT_EQ(w.extend(), 1u);
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0].block_hash, h32('b'));
}

TEST(OwnVoteExtension, ATowerRefusalCastsNothing) {
  ExtensionWorld w({ext_block(51, 'b', 'a')});
  run(w.engine->tower.write())->last_vote_slot = 55;  // 51 is stale for the tower
  test_support::CapturedLog log;
  EXPECT_EQ(w.extend(), 0u);
  EXPECT_TRUE(w.sent.empty());
  EXPECT_TRUE(w.own_pooled_slots().empty());
  EXPECT_FALSE(log.contains("Extended vote along canonical chain"));
}

TEST(OwnVoteExtension, APooledOwnVoteForTheSameBlockIsPersistedAndSentForAnotherItStops) {
  struct Case {
    char pooled_block;
    std::size_t cast, sent;
  } cases[] = {{'b', 1, 1}, {'e', 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pooled_block);
    ExtensionWorld w({ext_block(51, 'b', 'a')});
    {
      auto pool = run(w.engine->vote_pool.write());
      (*pool)[51].push_back(new_signed_vote(51, h32(c.pooled_block), h32('a'), 2, w.own, true));
    }
    EXPECT_EQ(w.extend(), c.cast);
    EXPECT_EQ(w.sent.size(), c.sent);
    auto pool = run(w.engine->vote_pool.read());
    ASSERT_EQ(pool->at(51).size(), 1u);
    EXPECT_EQ(pool->at(51)[0].block_hash, h32(c.pooled_block));
    EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), c.sent);
  }
}

TEST(OwnVoteExtension, NothingHappensWithoutAChainOrCandidates) {
  ExtensionWorld w({ext_block(5, 'b', 'a')});  // at or below the finalized slot
  EXPECT_EQ(w.extend(), 0u);
  auto busy = run(blockchain::global_blockchain_state()->write());
  busy->chain.push_back(ext_block(51, 'b', 'a'));
  // A held chain lock: the 200 ms wait runs out and nothing happens.
  EXPECT_EQ(w.extend(), 0u);
  EXPECT_TRUE(w.sent.empty());
}

}  // namespace
}  // namespace velta::vornic
