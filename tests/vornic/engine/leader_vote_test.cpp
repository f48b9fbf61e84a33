// The leader's own vote on its block: the duplicate checks, the race between two runs, the
// reported totals, the missing gossip network and a failed persistence.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <rocksdb/db.h>

#include "runtime/test_support.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "vornic/engine/leader_vote.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct LeaderWorld {
  ScopedOwnVoteServices voting{gate_only(true)};  // self-vote persistence needs a voting runtime
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  crypto::Ed25519KeyPair own = seeded_key(1);
  EngineHandle handle = std::make_shared<runtime::RwLock<VornicBft>>(std::make_shared<const crypto::KeyPair>(own), db);
  VornicBft* engine = &*run(handle->write());
  std::string own_id = util::base58_encode(own.public_key);

  LeaderWorld() {
    reset_global_chain();
    (*run(engine->proposals.write()))[9] = body_block(9, 9, hx('b'), hx('a'));  // the block it proposed
  }
  std::vector<SignedVote> pooled(std::uint64_t slot) {
    auto pool = run(engine->vote_pool.read());
    auto it = pool->find(slot);
    return it == pool->end() ? std::vector<SignedVote>{} : it->second;
  }
  std::size_t own_votes(std::uint64_t slot) {
    std::size_t n = 0;
    for (const auto& v : pooled(slot)) n += v.validator == own.public_key ? 1 : 0;
    return n;
  }
  void add(const crypto::Ed25519KeyPair& key, std::uint64_t slot, char block) {
    (*run(engine->vote_pool.write()))[slot].push_back(new_signed_vote(slot, h32(block), h32('a'), 1, key, true));
  }
};

TEST(LeaderVote, CastsPersistsAndReportsTheSlotTotal) {
  for (std::size_t peers : {0u, 2u}) {
    SCOPED_TRACE(peers);
    LeaderWorld w;
    for (std::size_t i = 0; i < peers; ++i) w.add(seeded_key(static_cast<std::uint32_t>(10 + i)), 9, 'b');
    test_support::CapturedLog log;
    run(create_leader_vote_for_block(*w.engine, 9, h32('b'), h32('a')));
    EXPECT_TRUE(log.has(fmt::format("[LEADER AUTO-VOTE] Created vote for our proposed block in slot 9, total votes: {} | "
                                    "Validator: {}",
                                    peers + 1, w.own_id),
                        util::log::Level::info));
    EXPECT_TRUE(log.contains("[VOTE TRACE] create_leader_vote_for_block ENTER slot=9 hash=bbbbbbbbbbbbbbbb"));
    EXPECT_TRUE(log.contains("[VOTE TRACE] should_broadcast=true for slot 9"));
    EXPECT_TRUE(log.has("[BROADCAST-SKIP] Gossip not initialized (test mode) - skipping leader auto-vote broadcast for "
                        "slot 9",
                        util::log::Level::info));
    ASSERT_EQ(w.pooled(9).size(), peers + 1);
    const SignedVote vote = w.pooled(9).back();
    EXPECT_TRUE(verify_signed_vote(vote));
    EXPECT_TRUE(vote.is_yes);
    EXPECT_EQ(storage::load_finality_votes(*w.db).value(), std::vector<SignedVote>{vote});
    EXPECT_EQ(run(w.engine->tower.read())->last_vote_slot, 9u);
  }
}

TEST(LeaderVote, AnyOwnVoteInTheSlotStopsItBeforeTheTower) {
  LeaderWorld w;
  w.add(w.own, 9, 'c');  // for another block
  test_support::CapturedLog log;
  run(create_leader_vote_for_block(*w.engine, 9, h32('b'), h32('a')));
  EXPECT_TRUE(log.has("[LEADER VOTE SKIP] Already voted for slot 9, skipping duplicate attempt", util::log::Level::debug));
  EXPECT_EQ(w.pooled(9).size(), 1u);
  EXPECT_EQ(run(w.engine->tower.read())->depth(), 0u);
  EXPECT_TRUE(storage::load_finality_votes(*w.db).value().empty());
}

TEST(LeaderVote, TwoRacingRunsCastOneVote) {
  LeaderWorld w;
  boost::asio::io_context ctx{1};
  int finished = 0;
  test_support::CapturedLog log;
  {
    // Both runs pass the first duplicate check, then wait for the tower.
    auto tower = w.engine->tower.try_write();
    ASSERT_TRUE(tower);
    for (int i = 0; i < 2; ++i) {
      runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
        auto cast = create_leader_vote_for_block(*w.engine, 9, h32('b'), h32('a'));
        co_await std::move(cast);
        ++finished;
      });
    }
    ctx.poll();
    EXPECT_EQ(log.count("[VOTE TRACE] Passed duplicate check for slot 9"), 2u);
  }
  for (int i = 0; i < 100'000 && finished < 2; ++i) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(w.own_votes(9), 1u);
  EXPECT_EQ(log.count(fmt::format("[LEADER AUTO-VOTE] Already voted for slot 9, skipping duplicate | Validator: {}",
                                  w.own_id)),
            1u);
  EXPECT_EQ(log.count("[VOTE TRACE] should_broadcast=false for slot 9"), 1u);
  EXPECT_EQ(log.count("[BROADCAST-SKIP]"), 1u);
  EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), 1u);
}

TEST(LeaderVote, AFailedPersistenceWithdrawsTheVote) {
  LeaderWorld w;
  w.add(seeded_key(10), 9, 'b');
  ASSERT_TRUE(w.db->db().raw().DropColumnFamily(w.db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  test_support::CapturedLog log;
  run(create_leader_vote_for_block(*w.engine, 9, h32('b'), h32('a')));
  EXPECT_EQ(w.own_votes(9), 0u);
  EXPECT_EQ(w.pooled(9).size(), 1u);
  EXPECT_FALSE(log.contains("[BROADCAST"));
}

TEST(LeaderVote, TheHookRunsUnderTheEngineLockAndTheConvergenceStepIsInert) {
  LeaderWorld w;
  test_support::CapturedLog log;
  run(self_vote_hook(w.handle, 9, h32('b'), h32('a')));
  EXPECT_EQ(w.own_votes(9), 1u);
  EXPECT_TRUE(log.has("[SELF-VOTE HOOK] Created vote for slot 9", util::log::Level::debug));
  EXPECT_TRUE(log.has("[SELF-VOTE HOOK] Executed immediate self-vote for slot 9", util::log::Level::debug));

  EXPECT_FALSE(run(convergence_vote(*w.engine, StakeDenominator{}, 100)));
  EXPECT_EQ(w.own_votes(10), 0u);
}

}  // namespace
}  // namespace velta::vornic
