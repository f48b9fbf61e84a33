// The per-slot auto-vote: its front (gates, duplicate check, snapshot, roster, leader) and the
// leader's backup vote; and the companions it leans on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <rocksdb/db.h>

#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/sync_status.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/auto_vote.hpp"
#include "vornic/engine/auto_vote_companions.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;

struct AutoVoteWorld {
  ScopedOwnVoteServices own_services{gate_only(true)};
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  crypto::Ed25519KeyPair own = seeded_key(1);
  std::unique_ptr<VornicBft> engine = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(own), db);
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 16};
  std::uint64_t stake = 5'000'000'000;
  bool ready = true;
  std::vector<SignedVote> sent;
  AutoVoteServices services;

  AutoVoteWorld() {
    runtime::use_test_clock(ctx, clock);
    engine->tasks = &tasks;
    run(storage::PROPOSED_BLOCKS().write())->clear();
    reset_global_chain();
    auto own_info = validator_of(own);
    own_info.is_online = true;
    run(engine->validator_set->write())->validators = {own_info};
    services.node_may_vote = [] { return true; };
    services.local_vote_stake = [this](VornicBft&) -> runtime::Task<std::uint64_t> { co_return stake; };
    services.published_snapshot = [] { return SharedValidatorSnapshot{}; };
    services.vote_ready = [this](VornicBft&, std::uint64_t, std::string) -> runtime::Task<bool> { co_return ready; };
    services.broadcast = [this](SignedVote v) -> runtime::Task<void> {
      sent.push_back(std::move(v));
      co_return;
    };
  }
  ~AutoVoteWorld() { runtime::run_to_completion(ctx, tasks.stop()); }

  // A block produced for `slot` and stored on the chain, so that it is vote-ready.
  blockchain::Block produce(std::uint64_t slot, const std::string& hash) {
    auto chain = run(blockchain::global_blockchain_state()->write());
    auto block = body_block(chain->chain.size() + 1, slot, hash, chain->chain.empty() ? hx('0') : chain->chain.back().hash);
    chain->chain.push_back(block);
    chain->index_block_hash(hash, block.index);
    return block;
  }
  // Lets ready handlers and finished blocking-pool jobs run for a moment of real time.
  void settle() {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(2));
  }
  // Runs one auto-vote to its end, moving the test clock in 50 ms steps while it waits.
  void vote(std::uint64_t slot, std::optional<blockchain::Block> proposal = std::nullopt, int* steps = nullptr) {
    bool done = false;
    runtime::test::spawn(ctx, [&, slot, proposal]() -> runtime::Task<void> {
      auto attempt = auto_vote_for_slot(*engine, slot, proposal, services);
      co_await std::move(attempt);
      done = true;
    });
    settle();
    int n = 0;
    for (; n < 400 && !done; ++n) {
      runtime::run_to_completion(ctx, clock->advance(50ms));
      settle();
    }
    settle();  // the broadcast task
    if (steps) *steps = n;
    ASSERT_TRUE(done);
  }
  std::vector<SignedVote> own_pooled(std::uint64_t slot) {
    auto pool = run(engine->vote_pool.read());
    std::vector<SignedVote> out;
    if (auto it = pool->find(slot); it != pool->end()) {
      for (const auto& v : it->second) {
        if (is_own_vote(*engine, v)) out.push_back(v);
      }
    }
    return out;
  }
};

blockchain::Block av_block(std::uint64_t slot, const std::string& hash) { return body_block(slot, slot, hash, hx('0')); }

TEST(AutoVote, HoldLinesOnlyEvery200SlotsAndTheIdentityEvery100) {
  AutoVoteWorld w;
  w.stake = 0;
  test_support::CapturedLog log;
  for (std::uint64_t slot : {0, 100, 200, 201}) w.vote(slot);
  EXPECT_EQ(log.count("[VOTE HOLD] slot=0 "), 1u);
  EXPECT_EQ(log.count("[VOTE HOLD] slot=200 "), 1u);
  EXPECT_EQ(log.count("[VOTE HOLD]"), 2u);

  w.stake = 5'000'000'000;
  log.clear();
  w.vote(100, w.produce(100, hx('b')));
  w.vote(101, w.produce(101, hx('c')));
  EXPECT_EQ(log.count("[VOTE IDENTITY] slot=100 voting_as="), 1u);
  EXPECT_EQ(log.count("[VOTE IDENTITY]"), 1u);
}

TEST(AutoVote, ANonVotingNodeOnlyObserves) {
  AutoVoteWorld w;
  w.services.node_may_vote = [] { return false; };
  test_support::CapturedLog log;
  w.vote(7, av_block(7, hx('b')));
  EXPECT_TRUE(log.contains("[AUTO-VOTE SKIP] NODE_TYPE is non-validator; slot 7 will be observed/synced only"));
  EXPECT_TRUE(w.own_pooled(7).empty());
}

TEST(AutoVote, AnOwnVoteStopsTheRunButOthersVotesDoNot) {
  AutoVoteWorld w;
  (*run(w.engine->vote_pool.write()))[7].push_back(new_signed_vote(7, h32('b'), h32('0'), 2, seeded_key(9), true));
  test_support::CapturedLog log;
  const auto block = w.produce(7, hx('b'));
  w.vote(7, block);
  EXPECT_EQ(w.own_pooled(7).size(), 1u);
  w.vote(7, block);
  EXPECT_TRUE(log.contains("[AUTO-VOTE SKIP] Already voted for slot 7, skipping duplicate attempt"));
  EXPECT_EQ(w.sent.size(), 1u);
}

TEST(AutoVote, APublishedSnapshotIsUsedWithoutTouchingTheLockedSet) {
  AutoVoteWorld w;
  auto own_info = validator_of(w.own);
  own_info.is_online = true;
  genesis::ValidatorSet set;
  set.validators = {own_info, validator_of(seeded_key(2))};
  set.total_stake = 10'000'000'000;
  auto snapshot = build_validator_snapshot(set);
  w.services.published_snapshot = [snapshot] { return snapshot; };
  auto held = run(w.engine->validator_set->write());
  test_support::CapturedLog log;
  w.vote(8, av_block(8, hx('b')));
  EXPECT_TRUE(log.contains("[VALIDATOR COUNT] Slot 8 | Official registered validators: 2"));
  EXPECT_FALSE(log.contains("validator_set read lock timeout"));
}

TEST(AutoVote, ALockedSetWithoutSnapshotSkipsTheSlotAfterOneSecond) {
  AutoVoteWorld w;
  auto held = run(w.engine->validator_set->write());
  test_support::CapturedLog log;
  w.vote(8, av_block(8, hx('b')));
  EXPECT_TRUE(log.contains("[AUTO-VOTE] validator_set read lock timeout (1s) for slot 8 - skipping vote"));
}

TEST(AutoVote, OnlineNoticesAndNoLeader) {
  AutoVoteWorld w;
  test_support::CapturedLog log;
  w.vote(9, av_block(9, hx('b')));
  EXPECT_TRUE(log.contains("[SINGLE NODE] Slot 9 - One online validator (registered: 1). Continuing with voting."));

  run(w.engine->validator_set->write())->validators.clear();
  w.vote(10);
  EXPECT_TRUE(log.contains("[VALIDATOR COUNT] Slot 10 | Official registered validators: 0"));
  EXPECT_TRUE(log.contains("[VALIDATOR SUMMARY] quorum-online: 0 | staked-offline: 0 | zero-stake: 0 | total: 0"));
  EXPECT_TRUE(log.contains("[NO ONLINE] Slot 10 - No online validators (registered: 0)"));
  EXPECT_TRUE(log.contains("[LEADER SELECTION] Could not determine leader for slot 10"));
}

TEST(AutoVoteLeader, CastsPersistsAndSendsTheVoteOnTheProposedBlock) {
  AutoVoteWorld w;
  (*run(storage::PROPOSED_BLOCKS().write()))[11].push_back(w.produce(11, hx('b')));
  test_support::CapturedLog log;
  w.vote(11);
  ASSERT_EQ(w.own_pooled(11).size(), 1u);
  EXPECT_EQ(w.own_pooled(11)[0].block_hash, h32('b'));
  EXPECT_TRUE(log.contains("[LEADER VOTE] Found proposed block for slot 11 on attempt 1"));
  EXPECT_TRUE(log.contains("[LEADER VOTE] Added vote for our proposed block in slot 11, total votes: 1"));
  EXPECT_EQ(storage::load_finality_votes(*w.db).value().size(), 1u);
  ASSERT_EQ(w.sent.size(), 1u);
}

TEST(AutoVoteLeader, APassedProposalIsUsedAndAFlashVoteEndsTheRun) {
  AutoVoteWorld w;
  (*run(storage::PROPOSED_BLOCKS().write()))[12].push_back(av_block(12, hx('c')));
  test_support::CapturedLog log;
  w.vote(12, w.produce(12, hx('b')));
  EXPECT_FALSE(log.contains("Found proposed block"));
  ASSERT_EQ(w.own_pooled(12).size(), 1u);
  EXPECT_EQ(w.own_pooled(12)[0].block_hash, h32('b'));

  AutoVoteWorld again;
  (*run(again.engine->vote_pool.write()))[12].push_back(new_signed_vote(12, h32('b'), h32('0'), 2, again.own, true));
  AutoVoteContext context;
  test_support::CapturedLog flash;
  run(leader_backup_vote(*again.engine, 12, av_block(12, hx('b')), context, again.services));
  EXPECT_TRUE(flash.contains("[FLASH-VOTE] Vote already detected for slot 12, skipping backup vote logic"));
}

TEST(AutoVoteLeader, WithoutAProposalItTriesFourTimes100MsApart) {
  AutoVoteWorld w;
  test_support::CapturedLog log;
  int steps = 0;
  w.vote(13, std::nullopt, &steps);
  EXPECT_EQ(steps, 8);  // 400 ms in 50 ms steps
  EXPECT_EQ(log.count("[LEADER VOTE] Waiting for proposal for slot 13 (attempt"), 2u);
  EXPECT_TRUE(log.contains("(attempt 2/4)"));
  EXPECT_TRUE(log.contains("(attempt 4/4)"));
  EXPECT_TRUE(log.contains("[LEADER VOTE] Proposal not yet available for slot 13 (gave up)"));
  EXPECT_TRUE(w.own_pooled(13).empty());
}

TEST(AutoVoteLeader, ZeroOrUndecodableHashesAbstainAndAnUnreadyBodyRefuses) {
  struct Case {
    const char* name;
    std::string hash;
    bool ready;
    const char* line;
  } cases[] = {
      {"empty hash", "", true, "[LEADER VOTE] Proposal for slot 14 has zero hash; abstaining"},
      {"not hex", std::string(64, 'z'), true, "has zero hash; abstaining"},
      {"short hex", "abcd", true, "has zero hash; abstaining"},
      {"not ready", hx('b'), false, "[LEADER VOTE] Refusing vote for slot 14 hash bbbbbbbbbbbb until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoVoteWorld w;
    w.ready = c.ready;
    test_support::CapturedLog log;
    w.vote(14, av_block(14, c.hash));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(w.own_pooled(14).empty());
    EXPECT_TRUE(w.sent.empty());
  }
}

TEST(AutoVoteLeader, RacingRunsCastOneVote) {
  AutoVoteWorld w;
  w.services.vote_ready = [](VornicBft&, std::uint64_t, std::string) -> runtime::Task<bool> {
    co_await runtime::test::yield_now();
    co_return true;
  };
  test_support::CapturedLog log;
  const auto block = w.produce(15, hx('b'));
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    runtime::test::spawn(w.ctx, [&]() -> runtime::Task<void> {
      auto attempt = auto_vote_for_slot(*w.engine, 15, block, w.services);
      co_await std::move(attempt);
      ++done;
    });
  }
  for (int i = 0; i < 400 && done < 2; ++i) {
    w.settle();
    if (done < 2) runtime::run_to_completion(w.ctx, w.clock->advance(50ms));
  }
  w.settle();
  ASSERT_EQ(done, 2);
  EXPECT_EQ(w.own_pooled(15).size(), 1u);
  EXPECT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(log.count("[LEADER VOTE] Added vote for our proposed block in slot 15"), 1u);
}

TEST(AutoVoteLeader, AFailedPersistenceLeavesNoOwnVoteAndSendsNothing) {
  AutoVoteWorld w;
  const auto peer = new_signed_vote(16, h32('b'), h32('0'), 2, seeded_key(9), true);
  (*run(w.engine->vote_pool.write()))[16].push_back(peer);
  ASSERT_TRUE(w.db->db().raw().DropColumnFamily(w.db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  test_support::CapturedLog log;
  w.vote(16, w.produce(16, hx('b')));
  EXPECT_TRUE(w.own_pooled(16).empty());
  EXPECT_EQ(run(w.engine->vote_pool.read())->at(16), std::vector<SignedVote>{peer});
  EXPECT_TRUE(w.sent.empty());
  EXPECT_TRUE(log.contains("[VOTE DEBUG] Step 23: should_broadcast=false, not broadcasting"));
}

// ---- The follower path ----

// A world of two validators where the other one leads: the follower path runs directly.
struct FollowerWorld : AutoVoteWorld {
  crypto::Ed25519KeyPair leader = seeded_key(2);
  AutoVoteContext context;
  int fetch_starts = 0;
  std::vector<blockchain::Block> verified;
  std::optional<Status> verdict;  // the soft check's answer; none: passes

  FollowerWorld() {
    auto own_info = validator_of(own);
    own_info.is_online = true;
    auto leader_info = validator_of(leader);
    leader_info.is_online = true;
    context.validators = {own_info, leader_info};
    run(engine->validator_set->write())->validators = context.validators;
    context.own_id = util::base58_encode(own.public_key);
    context.leader = leader.public_key;
    services.start_body_fetches = [this](VornicBft&, const std::string&, std::uint64_t) { ++fetch_starts; };
    services.soft_verify = [this](VornicBft&, blockchain::Block b,
                                  std::optional<blockchain::Block>) -> runtime::Task<Result<std::string>> {
      verified.push_back(b);
      if (verdict && !*verdict) co_return Err(verdict->error());
      co_return std::string("root-1");
    };
  }
  // The slot's block on the chain and in the engine's proposals, led by `leader_text`.
  blockchain::Block propose(std::uint64_t slot, const std::string& hash, const std::string& leader_text) {
    auto block = produce(slot, hash);
    block.leader_pubkey = leader_text;
    (*run(engine->proposals.write()))[slot] = block;
    return block;
  }
  void follow(std::uint64_t slot, int runs = 1) {
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      runtime::test::spawn(ctx, [&, slot]() -> runtime::Task<void> {
        auto attempt = multi_node_vote(*engine, slot, context, services);
        co_await std::move(attempt);
        ++done;
      });
    }
    for (int i = 0; i < 400 && done < runs; ++i) {
      settle();
      if (done < runs) runtime::run_to_completion(ctx, clock->advance(50ms));
    }
    settle();
    ASSERT_EQ(done, runs);
  }
};

TEST(AutoVoteFollower, LeaderCases) {
  struct Case {
    const char* name;
    int leader;  // 0: the scheduled leader, 1: this node, 2: a stranger, 3: not base58
    bool allow_unscheduled;
    bool votes;
    const char* line;
  };
  const Case cases[] = {
      {"scheduled leader skips the check", 0, false, true, "[MULTI-NODE VOTE] Added our vote for slot 20, total votes: 1"},
      {"unknown leader", 2, false, false, "LEADER MISMATCH: Refusing unknown leader proposal for slot 20"},
      {"undecodable leader", 3, false, false, "LEADER MISMATCH: Invalid leader pubkey format for slot 20, abstaining"},
      {"fallback refused", 1, false, false, "LEADER MISMATCH: Rejecting vote on non-leader proposal for slot 20"},
      {"fallback accepted", 1, true, true, "LEADER FALLBACK-VOTE: Slot 20 leader "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerWorld w;
    if (c.leader == 0) run(w.engine->validator_set->write())->validators[1].stake = 0;  // not asked at all
    test_support::ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", c.allow_unscheduled ? std::optional<std::string>("1")
                                                                                        : std::nullopt);
    const std::string texts[] = {util::base58_encode(w.leader.public_key), util::base58_encode(w.own.public_key),
                                 util::base58_encode(seeded_key(7).public_key), "zz"};
    w.propose(20, hx('b'), texts[c.leader]);
    test_support::CapturedLog log;
    w.follow(20);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(w.own_pooled(20).size(), c.votes ? 1u : 0u);
    EXPECT_EQ(w.sent.size(), c.votes ? 1u : 0u);
  }
}

TEST(AutoVoteFollower, TwoHeaderOnlyArrivalsStartOneFetchAndBothAbstain) {
  FollowerWorld w;
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'950'000'000))};
  util::ScopedWallClock scoped{wall};
  auto header = w.propose(21, hx('d'), util::base58_encode(w.leader.public_key));
  header.signature.clear();
  (*run(w.engine->proposals.write()))[21] = header;
  test_support::CapturedLog log;
  w.follow(21);
  wall.advance(4s);
  w.follow(21);
  EXPECT_EQ(w.fetch_starts, 1);
  EXPECT_EQ(log.count("[MULTI-NODE VOTE] Header-only proposal for slot 21. Requesting full block dddddddd..."), 1u);
  EXPECT_EQ(log.count("[MULTI-NODE VOTE] body fetch for slot 21 hash dddddddd already in flight"), 1u);
  EXPECT_EQ(log.count("[MULTI-NODE VOTE] Abstaining from header-only proposal at slot 21 until full body is fetched"), 2u);
  EXPECT_TRUE(w.own_pooled(21).empty());
}

TEST(AutoVoteFollower, SoftVerificationSettings) {
  struct Case {
    std::optional<std::string> max_behind;
    bool checked;
    bool rejects;
  };
  const Case cases[] = {{" 5", true, false}, {"5x", true, false}, {"0", false, false}, {"5", false, false},
                        {std::nullopt, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_behind.value_or("unset"));
    FollowerWorld w;
    sync::set_blocks_behind(6);
    metrics::metric_cells().local_latest_slot.store(0);
    test_support::ScopedEnv env{{"VELTA_ENABLE_SOFT_VOTE_VERIFY", "yes"}, {"VELTA_SOFT_VERIFY_MAX_BLOCKS_BEHIND", c.max_behind}};
    if (c.rejects) w.verdict = Status{Err(std::string("state root differs"))};
    w.propose(22, hx('e'), util::base58_encode(w.leader.public_key));
    test_support::CapturedLog log;
    w.follow(22);
    sync::set_blocks_behind(0);
    EXPECT_EQ(w.verified.size(), c.checked ? 1u : 0u);
    EXPECT_EQ(log.contains("SOFT-VERIFY SKIP: Slot 22 (blocks_behind=6, slot_lag=0) exceeds limits"), !c.checked);
    if (c.rejects) {
      EXPECT_TRUE(log.contains("SOFT-VERIFY REJECT: Slot 22 execution check failed: state root differs - abstaining"));
    } else if (c.checked) {
      EXPECT_TRUE(log.contains("SOFT-VERIFY OK: Slot 22 execution verified (state_root=root-1)"));
    }
    EXPECT_EQ(w.own_pooled(22).size(), c.rejects ? 0u : 1u);
  }
}

TEST(AutoVoteFollower, AFailedPersistenceLeavesNoOwnVoteAndSendsNothing) {
  FollowerWorld w;
  w.propose(23, hx('b'), util::base58_encode(w.leader.public_key));
  ASSERT_TRUE(w.db->db().raw().DropColumnFamily(w.db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  w.follow(23);
  EXPECT_TRUE(w.own_pooled(23).empty());
  EXPECT_TRUE(w.sent.empty());
}

TEST(AutoVoteFollower, TwoConcurrentRunsCastOneVote) {
  FollowerWorld w;
  w.services.vote_ready = [](VornicBft&, std::uint64_t, std::string) -> runtime::Task<bool> {
    co_await runtime::test::yield_now();
    co_return true;
  };
  w.propose(24, hx('c'), util::base58_encode(w.leader.public_key));
  test_support::CapturedLog log;
  w.follow(24, 2);
  EXPECT_EQ(w.own_pooled(24).size(), 1u);
  EXPECT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(log.count("[MULTI-NODE VOTE] Added our vote for slot 24"), 1u);
}

TEST(AutoVoteFollower, NoBlockAfterFourTries) {
  FollowerWorld w;
  auto held = run(storage::PROPOSED_BLOCKS().write());  // only tried, never awaited
  test_support::CapturedLog log;
  w.follow(25);
  EXPECT_EQ(log.count("[MULTI-NODE VOTE] Waiting for proposal for slot 25 (attempt"), 1u);
  EXPECT_TRUE(log.contains("(attempt 2/4)"));
  EXPECT_TRUE(log.contains("[MULTI-NODE VOTE] No known block for slot 25; abstaining"));
}

TEST(AutoVoteCompanions, RosterLinesAndCounters) {
  const auto own = seeded_key(1), other = seeded_key(2);
  auto me = validator_of(own);
  me.is_online = true;
  me.last_seen = std::chrono::steady_clock::now();
  auto idle = validator_of(other, 0);
  auto small = validator_of(seeded_key(3), 1);
  small.is_online = true;
  test_support::CapturedLog log;
  const std::vector<genesis::ValidatorInfo> list{idle, me, small};
  const auto counts = log_validator_roster(5, list, own.public_key);
  EXPECT_EQ(counts, (RosterCounts{1, 0, 2}));
  const std::string idle_id = util::base58_encode(other.public_key).substr(0, 8);
  EXPECT_TRUE(log.contains("[VALIDATOR 1] " + idle_id +
                           " | Stake: 0 | Status: Disconnected (non-voting)  | Reasons: stake=0,offline,unseen"));
  EXPECT_TRUE(log.contains("| Status: Online (ME) | Reasons: online,seen,self"));
  EXPECT_TRUE(log.contains("| Status: Connected (non-voting)  | Reasons: online,unseen"));
  EXPECT_TRUE(log.contains("[VALIDATOR SUMMARY] quorum-online: 1 | staked-offline: 0 | zero-stake: 2 | total: 3"));
}

TEST(AutoVoteCompanions, ThrottledNoticesCarryTheSuppressedCount) {
  auto now = std::chrono::steady_clock::now() + std::chrono::hours(24);  // past any earlier line
  util::throttle_registry().set_clock([&now] { return now; });
  test_support::CapturedLog log;
  const auto before = util::throttled_logs_suppressed_total();
  for (int i = 0; i < 76; ++i) {  // one notice per 400 ms slot for 30 s
    warn_no_online_validators(static_cast<std::uint64_t>(i), 1);
    now += 400ms;
  }
  EXPECT_EQ(log.count("[NO ONLINE]"), 2u);
  EXPECT_TRUE(log.contains("Will still attempt to vote if proposal available. (suppressed 74)"));
  EXPECT_EQ(util::throttled_logs_suppressed_total() - before, 74u);

  warn_follower_vote_rejected("stale", TowerCounterView{1, 2, 3});
  warn_follower_vote_rejected("stale", TowerCounterView{1, 2, 3});
  EXPECT_EQ(log.count("[VORNIC] Follower vote rejected: stale | Stats: votes=1, resets=2, recoveries=3"), 1u);
  util::throttle_registry().set_clock({});
}

TEST(AutoVoteCompanions, HashDecodingTakesTheFirst32BytesAndRefusesFewer) {
  Bytes forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i);
  auto decoded = decode_hash32(Result<Bytes>(forty), HashRole::block);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[31], 31);
  EXPECT_FALSE(decode_hash32(Result<Bytes>(Bytes(31))));
  EXPECT_FALSE(decode_hash32(Result<Bytes>(Err(std::string("bad hex")))));

  auto engine = make_engine(nullptr);
  *run(engine->finalized_slot.write()) = 42;
  EXPECT_EQ(run(get_finalized_slot(*engine)), 42u);
}

}  // namespace
}  // namespace velta::vornic
