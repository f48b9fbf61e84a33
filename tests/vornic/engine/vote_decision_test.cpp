// The vote decision on an imported proposal, the tower frontier of its age gate, and the
// relay of a vote the node already holds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <rocksdb/db.h>

#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/vote_decision.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using L = util::log::Level;

// A node with stake, a chain at slots 1..3, the slot-3 block stored as a proposal from the
// scheduled leader (the node itself), and a gossip network that records what it is sent.
struct DecisionWorld {
  DecisionWorld() {
    run(engine->validator_set->write())->validators = {validator_of(own)};
    reset_global_chain(linear_chain(3));
    propose(3);
    install(true);
  }
  ~DecisionWorld() { set_own_vote_services({}); }

  void install(bool with_network, bool gate = true) {
    OwnVoteServices services = gate_only(gate);
    if (with_network) {
      services.broadcast = [sent = sent](SignedVote v) -> runtime::Task<void> {
        sent->push_back(std::move(v));
        co_return;
      };
    }
    set_own_vote_services(services);
  }
  void propose(std::uint64_t slot, std::string leader = {}) {
    static const std::string digits = "123456789";
    blockchain::Block b = body_block(slot, slot, hx(digits[slot - 1]), hx(digits[slot - 2]));
    b.parent_hash = b.previous_hash;
    b.leader_pubkey = leader.empty() ? util::base58_encode(own.public_key) : leader;
    (*run(engine->proposals.write()))[slot] = b;
  }
  void decide(const std::string& hash, std::uint64_t slot = 3) { run(vote_decision(*engine, hash, slot)); }
  std::vector<SignedVote> own_votes(std::uint64_t slot = 3) {
    std::vector<SignedVote> out;
    auto pool = run(engine->vote_pool.read());
    if (auto it = pool->find(slot); it != pool->end()) {
      for (const auto& v : it->second) {
        if (v.validator == own.public_key) out.push_back(v);
      }
    }
    return out;
  }
  std::vector<SignedVote> durable() { return storage::load_finality_votes(*db).value(); }
  // A slot-4 block on the chain, imported as the slot's proposal.
  void extend_chain(const std::string& hash) {
    auto chain = linear_chain(3);
    chain.push_back(body_block(4, 4, hash, hx('3')));
    reset_global_chain(chain);
    blockchain::Block proposal = chain.back();
    proposal.parent_hash = proposal.previous_hash;
    proposal.leader_pubkey = util::base58_encode(own.public_key);
    (*run(engine->proposals.write()))[4] = proposal;
  }

  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  crypto::Ed25519KeyPair own = seeded_key(1);
  crypto::Ed25519KeyPair other = seeded_key(2);
  std::unique_ptr<VornicBft> engine = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(own), db);
  std::shared_ptr<std::vector<SignedVote>> sent = std::make_shared<std::vector<SignedVote>>();
};

struct DecisionCase {
  const char* name;
  std::function<void(DecisionWorld&)> setup;
  std::string hash;
  std::uint64_t slot;
  std::size_t pooled;   // own votes in the slot afterwards
  std::size_t durable;  // stored finality votes
  std::size_t sent;
  std::string line;  // expected with `level`; empty: no line of the decision at all
  L level;
};

TEST(VoteDecision, EachStep) {
  // The leader of slot 3 when both keys are staked; the other key is the unscheduled one.
  auto two_validators = [](DecisionWorld& w) {
    const std::vector<genesis::ValidatorInfo> both{validator_of(w.own), validator_of(w.other)};
    run(w.engine->validator_set->write())->validators = both;
    const auto scheduled = *select_leader_for_slot(3, both, w.own.public_key).leader;
    w.propose(3, util::base58_encode(scheduled == w.own.public_key ? w.other.public_key : w.own.public_key));
  };
  const std::string hash66 = hx('a') + "bb";
  const std::string hash62 = std::string(62, 'a');
  const std::vector<DecisionCase> cases{
      {"cast", {}, hx('3'), 3, 1, 1, 1,
       "vote_decision: slot=3 action=cast(source=proposal_import) current_slot=0 votes_after=1", L::debug},
      {"non-voting runtime", [](DecisionWorld& w) { w.install(true, false); }, hx('3'), 3, 0, 0, 0,
       "[VOTE HOLD] Proposal-import vote suppressed for slot 3: local runtime is not NODE_TYPE=validator", L::debug},
      {"empty hash", {}, "", 3, 0, 0, 0, "", L::info},
      {"at the finalized slot", [](DecisionWorld& w) { *run(w.engine->finalized_slot.write()) = 3; }, hx('3'), 3, 0,
       0, 0, "", L::info},
      {"512 slots behind", [](DecisionWorld& w) { w.engine->current_slot->store(515); }, hx('3'), 3, 1, 1, 1,
       "action=cast(source=proposal_import) current_slot=515", L::debug},
      {"513 slots behind",
       [](DecisionWorld& w) {
         w.engine->current_slot->store(516);
         w.propose(2);  // the lowest proposal awaiting its quorum
       },
       hx('3'), 3, 0, 0, 0, "vote_decision: slot=3 action=skip(reason=too_old) current_slot=516", L::trace},
      {"513 behind but the frontier", [](DecisionWorld& w) { w.engine->current_slot->store(516); }, hx('3'), 3, 1, 1,
       1, "action=cast(source=proposal_import) current_slot=516", L::debug},
      {"not vote-ready", {}, hx('e'), 4, 0, 0, 0,
       "vote_decision: slot=4 action=skip(reason=body_not_vote_ready) hash=eeeeeeee current_slot=0", L::debug},
      {"leader fallback",
       [two_validators](DecisionWorld& w) {
         two_validators(w);
         ::setenv("VELTA_ALLOW_UNSCHEDULED_LEADER", "1", 1);
       },
       hx('3'), 3, 1, 1, 1, "[LEADER FALLBACK] Voting on slot 3 proposal from", L::info},
      {"leader mismatch", two_validators, hx('3'), 3, 0, 0, 0, "[LEADER MISMATCH] Skipping vote on slot 3 - block leader",
       L::warn},
      {"another hash at a voted slot",
       [](DecisionWorld& w) {
         (*run(w.engine->vote_pool.write()))[3].push_back(new_signed_vote(3, h32('e'), h32('2'), 2, w.own, true));
       },
       hx('3'), 3, 1, 0, 0,
       "vote_decision: slot=3 action=skip(reason=already_voted_different_hash) current_slot=0 existing=eeeeeeeeeeee "
       "proposal=333333333333",
       L::warn},
      {"64 zeros", [](DecisionWorld& w) { w.extend_chain(hx('0')); }, hx('0'), 4, 0, 0, 0, "", L::info},
      // The vote's 32 bytes name no local block: no vote may lock on a block without its body.
      {"66 hex characters", [hash66](DecisionWorld& w) { w.extend_chain(hash66); }, hash66, 4, 0, 0, 0,
       "[VOTE HOLD] No vote for slot 4 block aaaaaaaaaaaa: its body could not be stored: block body not found locally",
       L::warn},
      {"62 hex characters", [hash62](DecisionWorld& w) { w.extend_chain(hash62); }, hash62, 4, 0, 0, 0,
       "[VOTE HOLD] No vote for slot 4 block aaaaaaaaaaaa: its body could not be stored: block body not found locally",
       L::warn},
      // Known to the chain but not imported: no parent to vote with, asked again by the sweep.
      {"no stored proposal", [](DecisionWorld& w) { run(w.engine->proposals.write())->clear(); }, hx('3'), 3, 0, 0, 0,
       "vote_decision: slot=3 action=skip(reason=not_imported) hash=33333333 current_slot=0", L::debug},
      {"tower refusal",
       [](DecisionWorld& w) { ASSERT_TRUE(run(w.engine->tower.write())->tower_check_vote(5, h32('5'), h32('4'), {})); },
       hx('3'), 3, 0, 0, 0, "[VORNIC TOWER] Proposal-import vote rejected by Tower: ", L::warn},
      {"failed persistence",
       [](DecisionWorld& w) {
         ASSERT_TRUE(w.db->db().raw().DropColumnFamily(w.db->db().cf(storage::FINALITY_VOTES_CF)).ok());
       },
       hx('3'), 3, 0, 0, 0, "action=cast(source=proposal_import)", L::debug},
      {"no gossip network", [](DecisionWorld& w) { w.install(false); }, hx('3'), 3, 1, 1, 0,
       "action=cast(source=proposal_import)", L::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env{{"VELTA_ALLOW_UNSCHEDULED_LEADER", std::nullopt}};
    DecisionWorld w;
    if (c.setup) c.setup(w);
    test_support::CapturedLog log;
    w.decide(c.hash, c.slot);
    EXPECT_EQ(w.own_votes(c.slot).size(), c.pooled);
    if (c.name != std::string("failed persistence")) {
      EXPECT_EQ(w.durable().size(), c.durable);
    }
    EXPECT_EQ(w.sent->size(), c.sent);
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("vote_decision")) << "silent";
    } else {
      EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
    }
    EXPECT_FALSE(log.contains("vote_broadcast_timeout"));
  }
}

TEST(VoteDecision, TheVoteItCasts) {
  // The parent is the proposal's parent_hash, or its previous_hash when parent_hash is null.
  for (const bool null_parent_hash : {false, true}) {
    SCOPED_TRACE(null_parent_hash ? "null parent_hash" : "parent_hash");
    DecisionWorld w;
    if (null_parent_hash) (*run(w.engine->proposals.write()))[3].parent_hash = hx('0');
    w.decide(hx('3'));
    const auto votes = w.own_votes();
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_EQ(votes[0].block_hash, h32('3'));
    EXPECT_EQ(votes[0].parent_hash, h32('2'));
    EXPECT_TRUE(votes[0].is_yes);
    EXPECT_TRUE(verify_signed_vote(votes[0]));
    EXPECT_EQ(w.durable(), votes);
    EXPECT_EQ(*w.sent, votes);
  }
  // A hash whose first 32 bytes name no local block gets no vote, pooled or stored.
  for (const std::string& hash : {hx('a') + "bb", std::string(62, 'a')}) {
    DecisionWorld w;
    w.extend_chain(hash);
    w.decide(hash, 4);
    EXPECT_TRUE(w.own_votes(4).empty());
    EXPECT_TRUE(w.durable().empty());
    EXPECT_EQ(run(w.engine->tower.read())->depth(), 0u);
  }
}

// The sweep meets a produced block in the proposal cache before its import has stored it: with a
// finalized root in the tower, no vote is attempted until the import brings the parent.
TEST(VoteDecision, AProposalNotYetImportedWaitsForItsImport) {
  DecisionWorld w;
  *run(w.engine->finalized_slot.write()) = 2;
  (*run(w.engine->finalized_hash_by_slot.write()))[2] = hx('2');
  ASSERT_TRUE(run(w.engine->tower.write())->advance_tower_root(2, h32('2')));
  const blockchain::Block produced = (*run(w.engine->proposals.read())).at(3);
  run(w.engine->proposals.write())->clear();
  (*run(storage::PROPOSED_BLOCKS().write()))[3].push_back(produced);
  {
    test_support::CapturedLog warnings("warn");
    w.decide(hx('3'));
    EXPECT_TRUE(w.own_votes().empty());
    EXPECT_EQ(run(w.engine->tower.read())->depth(), 0u);
    EXPECT_TRUE(warnings.messages().empty()) << "no refusal to report";
  }
  (*run(w.engine->proposals.write()))[3] = produced;
  w.decide(hx('3'));
  const auto votes = w.own_votes();
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].parent_hash, h32('2'));
  run(storage::PROPOSED_BLOCKS().write())->clear();
}

TEST(VoteDecision, TheStakeHoldIsThrottled) {
  auto now = std::chrono::steady_clock::now() + std::chrono::hours(24);
  util::throttle_registry().set_clock([&now] { return now; });
  DecisionWorld w;
  run(w.engine->validator_set->write())->validators = {validator_of(w.own, 0)};
  test_support::CapturedLog log;
  const std::string line = "[VOTE HOLD] Proposal-import vote suppressed for " +
                           util::base58_encode(w.own.public_key).substr(0, 12) +
                           ": stake=0. Node remains follower/observer until registered stake is active.";
  w.decide(hx('3'));
  w.decide(hx('3'));
  now += std::chrono::seconds(31);
  w.decide(hx('3'));
  util::throttle_registry().set_clock({});
  EXPECT_EQ(log.count(line), 2u);
  EXPECT_TRUE(log.has(line + " (suppressed 1)", L::info));
  EXPECT_TRUE(w.own_votes().empty());
}

TEST(VoteDecision, ASecondDecisionRelaysAndSignsNothing) {
  DecisionWorld w;
  w.decide(hx('3'));
  test_support::CapturedLog log;
  w.decide(hx('3'));
  EXPECT_TRUE(log.has("vote_decision: slot=3 action=relay_existing_self_vote current_slot=0 hash=333333333333", L::debug));
  EXPECT_TRUE(log.has("[VOTE RELAY] Replayed existing self-vote slot=3 hash=333333333333 validator=", L::debug));
  EXPECT_FALSE(log.contains("action=cast"));
  ASSERT_EQ(w.own_votes().size(), 1u);
  ASSERT_EQ(w.sent->size(), 2u);
  EXPECT_EQ((*w.sent)[0], (*w.sent)[1]);
  EXPECT_EQ(w.durable().size(), 1u);
}

runtime::Task<void> decide_and_signal(VornicBft* engine, std::string hash, runtime::OneShotSender<bool> done) {
  auto decision = vote_decision(*engine, std::move(hash), 3);
  co_await std::move(decision);
  done.send(true);
}

runtime::Task<void> await_both(runtime::OneShotReceiver<bool> a, runtime::OneShotReceiver<bool> b) {
  co_await a.recv();
  co_await b.recv();
}

TEST(VoteDecision, TwoRacingDecisionsCastOneVote) {
  DecisionWorld w;
  boost::asio::io_context ctx(1);
  runtime::TaskGroup group(ctx.get_executor(), 4);
  auto [done1, wait1] = runtime::oneshot<bool>();
  auto [done2, wait2] = runtime::oneshot<bool>();
  ASSERT_TRUE(group.try_spawn(decide_and_signal(w.engine.get(), hx('3'), std::move(done1))));
  ASSERT_TRUE(group.try_spawn(decide_and_signal(w.engine.get(), hx('3'), std::move(done2))));
  runtime::run_to_completion(ctx, await_both(std::move(wait1), std::move(wait2)));
  EXPECT_EQ(w.own_votes().size(), 1u);
  EXPECT_EQ(w.durable().size(), 1u);
}

// A manager whose credit cancels the group's tasks: the decision is cancelled while it persists.
class CancellingCredit : public ValidatorSetManager {
 public:
  explicit CancellingCredit(runtime::TaskGroup* group) : group_(group) {}
  runtime::Task<Status> refresh_validator_set() override { co_return Status{}; }
  runtime::Task<std::size_t> cached_validator_count() override { co_return 0; }
  bool has_quellon_manager() const override { return true; }
  runtime::Task<Status> credit_validator_vote(std::string, std::string, std::uint64_t, std::uint64_t) override {
    group_->cancel_all();
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);  // lets the cancellation arrive
    co_return Status{};
  }

 private:
  runtime::TaskGroup* group_;
};

TEST(VoteDecision, ACancelledDecisionLeavesNoOwnVoteOrADurableOne) {
  DecisionWorld w;
  boost::asio::io_context ctx(1);
  runtime::TaskGroup group(ctx.get_executor(), 4);
  set_validator_set_manager(std::make_shared<CancellingCredit>(&group));
  auto [done, wait] = runtime::oneshot<bool>();
  ASSERT_TRUE(group.try_spawn(decide_and_signal(w.engine.get(), hx('3'), std::move(done))));
  const std::optional<bool> finished = runtime::run_to_completion(ctx, wait.recv());
  set_validator_set_manager(nullptr);
  EXPECT_FALSE(finished) << "the decision ended by its cancellation";
  const auto pooled = w.own_votes();
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(w.durable(), pooled);
  EXPECT_TRUE(w.sent->empty());
}

// Slot awaiting quorum: proposals 10 (hash A = "aaaa…"), 11 (parent A) and 12 (parent: the
// slot-11 block) above finalized slot 5.
struct FrontierCase {
  const char* name;
  bool tower_vote;  // the tower's last vote is 10/A
  bool expiring;
  VoteEvidence at10;
  bool zero_parent_at11;  // slot 11's parent_hash is 64 "0" and previous_hash names A
  std::optional<std::uint64_t> answer;
};

TEST(SlotAwaitingQuorum, Frontier) {
  const std::vector<FrontierCase> cases{
      {"last vote 10/A", true, false, {}, false, 10},
      {"switch on, 67 of 100 at 10", true, true, {67, 100}, false, 11},
      {"switch on, 66 of 100 at 10", true, true, {66, 100}, false, 10},
      {"switch on, total 0", true, true, {0, 0}, false, 10},
      {"empty tower, zero root, no finalized hash", false, false, {}, false, 10},
      {"a zero parent_hash is judged by previous_hash", true, true, {67, 100}, true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env("VELTA_EXPIRING_LOCKOUT", c.expiring ? std::optional<std::string>("1") : std::nullopt);
    DecisionWorld w;
    {
      auto proposals = run(w.engine->proposals.write());
      proposals->clear();
      (*proposals)[4] = body_block(4, 4, hx('4'), hx('3'));  // at or below finality: never a candidate
      (*proposals)[10] = body_block(10, 10, hx('a'), hx('9'));
      blockchain::Block b11 = body_block(11, 11, hx('b'), c.zero_parent_at11 ? hx('a') : hx('f'));
      b11.parent_hash = c.zero_parent_at11 ? hx('0') : hx('a');
      (*proposals)[11] = b11;
      blockchain::Block b12 = body_block(12, 12, hx('c'), hx('b'));
      b12.parent_hash = hx('b');
      (*proposals)[12] = b12;
    }
    if (c.tower_vote) {
      ASSERT_TRUE(run(w.engine->tower.write())->tower_check_vote(10, h32('a'), h32('9'), {}));
    }
    SlotVoteTally tally = [at10 = c.at10](std::uint64_t slot, std::string) -> runtime::Task<VoteEvidence> {
      co_return slot == 10 ? at10 : VoteEvidence{0, 100};
    };
    EXPECT_EQ(run(find_slot_awaiting_quorum(*w.engine, 5, "", tally)), c.answer);
  }
  DecisionWorld w;
  run(w.engine->proposals.write())->clear();
  EXPECT_FALSE(run(find_slot_awaiting_quorum(*w.engine, 5, ""))) << "no proposal above finality";
}

struct RelayCase {
  const char* name;
  std::function<void(DecisionWorld&)> setup;
  Hash32 proposal;
  std::size_t sent;
  bool replayed;
  std::string line;  // expected with `level`
  L level;
};

TEST(SelfVoteRelay, ReSendsOnlyTheSameValidVote) {
  const std::vector<RelayCase> cases{
      {"the same block", {}, h32('3'), 1, true, "[VOTE-RELAY CM] ConsensusManager rejected self-vote for slot 3: ",
       L::warn},
      {"zero proposal against a real held vote", {}, Hash32{}, 0, false,
       "[VOTE SWEEP] Already voted at slot 3 for different hash existing=333333333333 proposal=000000000000; refusing "
       "to re-sign",
       L::warn},
      {"no database", [](DecisionWorld& w) { w.engine->db = nullptr; }, h32('3'), 1, true,
       "[VOTE RELAY] Replayed existing self-vote", L::debug},
      {"not vote-ready", [](DecisionWorld&) { reset_global_chain(); }, h32('3'), 0, false,
       "[VOTE-RELAY CM] Not feeding self-vote for slot 3 hash 333333333333", L::warn},
      {"no gossip network", [](DecisionWorld& w) { w.install(false); }, h32('3'), 0, true,
       "[VOTE RELAY] Replayed existing self-vote slot=3 hash=333333333333 validator=", L::debug},
      {"a tampered stored vote",
       [](DecisionWorld& w) { (*run(w.engine->vote_pool.write()))[3][0].lockout += 1; }, h32('3'), 0, false,
       "[VOTE RELAY] Stored self-vote failed signature verification slot=3 hash=333333333333", L::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionWorld w;
    const SignedVote held = new_signed_vote(3, h32('3'), h32('2'), 2, w.own, true);
    (*run(w.engine->vote_pool.write()))[3].push_back(held);
    if (c.setup) c.setup(w);
    test_support::CapturedLog log;
    run(relay_existing_self_vote(*w.engine, 3, c.proposal));
    EXPECT_EQ(w.sent->size(), c.sent);
    EXPECT_EQ(log.contains("[VOTE RELAY] Replayed existing self-vote"), c.replayed);
    EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
    EXPECT_FALSE(log.contains("Failed to refresh durable self-vote evidence"));
    const bool refreshed = c.replayed || c.line.find("Not feeding") != std::string::npos;
    EXPECT_EQ(w.durable().size(), refreshed && w.engine->db ? 1u : 0u);
    if (c.level == L::error) {
      EXPECT_EQ(log.lines().size(), 1u) << "the error line only";
    }
  }
}

}  // namespace
}  // namespace velta::vornic
