// The node's own vote: one durable batch with the tower, and the append-persist-withdraw step
// shared by every path that casts it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <rocksdb/db.h>

#include "runtime/task_group.hpp"

#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/self_vote_persistence.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct OwnVoteWorld {
  ScopedOwnVoteServices voting{gate_only(true)};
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
  void stake_own(std::uint64_t stake = 5'000'000'000) {
    run(engine->validator_set->write())->validators = {validator_of(own, stake)};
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

// A validator-set manager whose credit answers `outcome`.
class CreditManager : public ValidatorSetManager {
 public:
  explicit CreditManager(Status outcome, bool quellon = true) : outcome_(std::move(outcome)), quellon_(quellon) {}
  runtime::Task<Status> refresh_validator_set() override { co_return Status{}; }
  runtime::Task<std::size_t> cached_validator_count() override { co_return 0; }
  bool has_quellon_manager() const override { return quellon_; }
  runtime::Task<Status> credit_validator_vote(std::string, std::string, std::uint64_t, std::uint64_t) override {
    ++credits;
    co_return outcome_;
  }
  int credits = 0;

 private:
  Status outcome_;
  bool quellon_;
};

struct ScopedManager {
  explicit ScopedManager(std::shared_ptr<ValidatorSetManager> m) { set_validator_set_manager(std::move(m)); }
  ~ScopedManager() { set_validator_set_manager(nullptr); }
};

TEST(SelfVotePersistence, GateCreditAndFeed) {
  constexpr auto not_ready = "[SELF-VOTE CM] Not feeding self-vote for slot 7 hash bbbbbbbbbbbb to ConsensusManager";
  {  // A non-voting runtime writes and feeds nothing.
    OwnVoteWorld w;
    w.stake_own();
    ScopedOwnVoteServices closed{gate_only(false)};
    test_support::CapturedLog log;
    EXPECT_FALSE(run(persist_self_vote_and_tower(*w.engine, w.vote(w.own, 7, 'b'), 7)));
    EXPECT_TRUE(log.has("[SELF-VOTE SKIP] Suppressed self-vote persistence/CM feed for slot 7: local runtime is "
                        "non-voting",
                        util::log::Level::debug));
    EXPECT_TRUE(storage::load_finality_votes(*w.db).value().empty());
    EXPECT_FALSE(storage::load_tower_state(*w.db).value());
  }
  {  // Without a database the vote is only fed; here the block is not vote-ready.
    OwnVoteWorld w;
    auto placeholder = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(w.own), nullptr);
    run(placeholder->validator_set->write())->validators = {validator_of(w.own)};
    reset_global_chain();
    test_support::CapturedLog log;
    EXPECT_FALSE(run(persist_self_vote_and_tower(*placeholder, w.vote(w.own, 7, 'b'), 7)));
    EXPECT_TRUE(log.has(not_ready, util::log::Level::warn));
    EXPECT_FALSE(log.contains("[SELF-VOTE DB]"));
  }
  struct Case {
    const char* name;
    std::shared_ptr<CreditManager> manager;
    const char* credit_line;
  };
  for (const Case& c : std::vector<Case>{
           {"transient manager", nullptr, "[SELF-VOTE DB] Persisted own vote credits for slot 7 (validator "},
           {"manager without Quellon", std::make_shared<CreditManager>(Status{}, false),
            "[SELF-VOTE DB] Failed to persist own vote credits for slot 7: quellon_manager not available"},
           {"failing credit", std::make_shared<CreditManager>(Err("Validator x not found")),
            "[SELF-VOTE DB] Failed to persist own vote credits for slot 7: Validator x not found"},
       }) {
    SCOPED_TRACE(c.name);
    OwnVoteWorld w;
    w.stake_own();
    reset_global_chain();
    ScopedManager installed(c.manager);
    test_support::CapturedLog log;
    // Written, credited (or not), then held back by the feed: the block is not vote-ready.
    EXPECT_FALSE(run(persist_self_vote_and_tower(*w.engine, w.vote(w.own, 7, 'b'), 7)));
    EXPECT_TRUE(log.contains(c.credit_line));
    EXPECT_TRUE(log.has(not_ready, util::log::Level::warn));
    EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), 1u);
  }
}

TEST(SelfVoteFeed, StakeReadinessAndTheManagersAnswer) {
  OwnVoteWorld w;
  reset_global_chain(linear_chain(3));
  const SignedVote vote = w.vote(w.own, 3, '3');
  {  // Stake 0: handled, silently.
    test_support::CapturedLog log;
    EXPECT_TRUE(run(feed_self_vote_to_consensus_manager(*w.engine, vote, hx('3'), "own", kSelfVoteSource, 3)));
    EXPECT_FALSE(log.contains("CM]"));
  }
  w.stake_own();
  {  // A vote-ready block whose vote the manager cannot take: a warning, still handled.
    test_support::CapturedLog log;
    EXPECT_TRUE(run(feed_self_vote_to_consensus_manager(*w.engine, vote, hx('3'), "own", kVoteRelaySource, 3)));
    EXPECT_TRUE(log.has("[VOTE-RELAY CM] ConsensusManager rejected self-vote for slot 3: ", util::log::Level::warn));
  }

  const auto at0 = self_vote_submission(vote, hx('3'), 9, 0);
  EXPECT_TRUE(at0.validator.empty());
  EXPECT_TRUE(at0.signature.empty());
  EXPECT_EQ(at0.validator_key, vote.validator);
  EXPECT_EQ(at0.block_hash, hx('3'));
  EXPECT_EQ(std::tie(at0.slot, at0.stake, at0.source_slot, at0.target_slot),
            std::make_tuple(std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{0}, std::uint64_t{0}));
  const auto at5 = self_vote_submission(vote, hx('3'), 9, 5);
  EXPECT_EQ(std::tie(at5.source_slot, at5.target_slot), std::make_tuple(std::uint64_t{4}, std::uint64_t{5}));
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

TEST(OwnVoteCommit, AVoteWrittenButHeldBackByTheFeedStaysAndMayBeSent) {
  OwnVoteWorld w;
  w.stake_own();
  reset_global_chain();  // the block is not vote-ready: the feed holds the vote back
  EXPECT_EQ(run(store_self_vote_and_tower(*w.engine, w.vote(w.own, 6, 'c'), 6)), SelfVoteStored::feed_held);
  const auto result = run(commit_own_vote(*w.engine, w.vote(w.own, 7, 'b')));
  EXPECT_EQ(result.outcome, OwnVoteOutcome::persisted);
  EXPECT_EQ(w.pooled(7).size(), 1u);
  EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), 2u);
}

// The commit run as a task of `group`, cancelled by the group as soon as the vote is appended.
runtime::Task<void> commit_cancelled_after_append(VornicBft* engine, SignedVote vote, runtime::TaskGroup* group,
                                                  std::optional<OwnVoteOutcome>* finished) {
  auto commit = commit_own_vote(*engine, vote, [group](bool, std::size_t) { group->cancel_all(); });
  auto result = co_await std::move(commit);
  *finished = result.outcome;
}

TEST(OwnVoteCommit, ACancellationAfterTheAppendLeavesNoOwnVoteOrADurableOne) {
  for (const bool broken_store : {false, true}) {
    SCOPED_TRACE(broken_store ? "persistence fails" : "persistence succeeds");
    OwnVoteWorld w;
    if (broken_store) w.break_vote_store();
    boost::asio::io_context ctx(1);
    runtime::TaskGroup group(ctx.get_executor(), 4);
    std::optional<OwnVoteOutcome> finished;
    ASSERT_TRUE(group.try_spawn(commit_cancelled_after_append(w.engine.get(), w.vote(w.own, 5, 'b'), &group, &finished)));
    runtime::run_to_completion(ctx, group.stop());
    EXPECT_FALSE(finished) << "the cancellation ends the call once its step is done";
    const auto pooled = w.pooled(5);
    if (broken_store) {
      EXPECT_TRUE(pooled.empty());
    } else {
      ASSERT_EQ(pooled.size(), 1u);
      EXPECT_EQ(storage::load_finality_votes(*w.db).value(), pooled);
    }
  }
}

}  // namespace
}  // namespace velta::vornic
