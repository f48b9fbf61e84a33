// The follower vote on a received block and its local canonical-chain check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/leader.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

TEST(FollowerVoteChainCheck, ProofOrPlaceOnTheLocalChain) {
  auto chain = linear_chain(5);
  auto with_stub = chain;
  with_stub[3].is_snapshot_stub = true;  // slot 4, between the tip and slot 2
  struct Case {
    const char* name;
    std::deque<blockchain::Block> chain;
    std::optional<VerifiedBlock> proof;  // recorded for hash "eeee…"
    std::string hash;
    std::uint64_t slot;
    bool materialized;
  };
  for (const Case& c : std::vector<Case>{
           {"proof whose parent is the tip", chain, VerifiedBlock{6, hx('5')}, hx('e'), 6, true},
           {"proof whose parent is an ancestor", chain, VerifiedBlock{6, hx('2')}, hx('e'), 6, true},
           {"proof for another slot", chain, VerifiedBlock{7, hx('5')}, hx('e'), 6, false},
           {"a stub on the way to the proof's parent", with_stub, VerifiedBlock{6, hx('2')}, hx('e'), 6, false},
           {"slot above the tip without proof", chain, std::nullopt, hx('e'), 6, false},
           {"the block on the chain", chain, std::nullopt, hx('3'), 3, true},
           {"another block at that slot", chain, std::nullopt, hx('e'), 3, false},
           {"a stub on the way to the block", with_stub, std::nullopt, hx('2'), 2, false},
           {"empty chain", {}, std::nullopt, hx('3'), 3, false},
           {"empty hash", chain, std::nullopt, "", 3, false},
       }) {
    SCOPED_TRACE(c.name);
    vote_execution_proofs().clear();
    if (c.proof) record_vote_execution_proof(c.proof->slot, hx('e'), c.proof->parent);
    reset_global_chain(c.chain);
    EXPECT_EQ(run(follower_vote_chain_check(c.hash, c.slot)), c.materialized);
  }
  vote_execution_proofs().clear();
}

class FollowerVote : public ::testing::Test {
 protected:
  void SetUp() override {
    vote_execution_proofs().clear();
    reset_global_chain(linear_chain(9));
    set_validators(5'000'000'000);
    for (std::uint64_t s = 1; s <= 9; ++s) {
      auto leader = select_leader_for_slot(s, validators(5'000'000'000), own.public_key).leader;
      (*leader == own.public_key ? own_slot : other_slot) = s;
    }
    ASSERT_NE(own_slot, 0u);
    ASSERT_NE(other_slot, 0u);
  }
  std::vector<genesis::ValidatorInfo> validators(std::uint64_t own_stake) {
    return {validator_of(own, own_stake), validator_of(other)};
  }
  void set_validators(std::uint64_t own_stake) {
    auto guard = run(handle->read());
    run(guard->validator_set->write())->validators = validators(own_stake);
  }
  VornicBft& engine() { return const_cast<VornicBft&>(*run(handle->read())); }
  // Stores the chain's block of `slot` as its proposal, from `leader` (the scheduled one by default).
  void propose(std::uint64_t slot, std::optional<std::string> leader = std::nullopt) {
    static const std::string digits = "123456789";
    blockchain::Block b = body_block(slot, slot, hx(digits[slot - 1]), slot == 1 ? hx('0') : hx(digits[slot - 2]));
    b.leader_pubkey = leader.value_or(util::base58_encode(slot == own_slot ? own.public_key : other.public_key));
    (*run(engine().proposals.write()))[slot] = b;
  }
  FollowerVoteOutcome vote(std::uint64_t slot, std::string hash = {}) {
    static const std::string digits = "123456789";
    if (hash.empty()) hash = hx(digits[slot - 1]);
    return run(follower_auto_vote(handle, hash, slot == 1 ? hx('0') : hx(digits[slot - 2]), slot));
  }

  crypto::Ed25519KeyPair own = seeded_key(1);
  crypto::Ed25519KeyPair other = seeded_key(2);
  EngineHandle handle =
      std::make_shared<runtime::RwLock<VornicBft>>(std::make_shared<const crypto::KeyPair>(own), nullptr);
  std::uint64_t own_slot = 0, other_slot = 0;
  test_support::ScopedEnv node_id{"TARGET_NODE_ID", util::base58_encode(seeded_key(1).public_key)};
  ScopedOwnVoteServices voting{gate_only(true)};
};

TEST_F(FollowerVote, HoldsAreThrottled) {
  {
    ScopedOwnVoteServices closed{gate_only(false)};
    test_support::CapturedLog log;
    propose(other_slot);
    EXPECT_FALSE(vote(other_slot).voted);
    EXPECT_FALSE(vote(other_slot).voted);
    EXPECT_EQ(log.count("[VOTE HOLD] Follower vote suppressed for"), 1u);
    EXPECT_TRUE(log.contains("local runtime is non-voting. Sync/API/gossip remain active."));
  }
  set_validators(0);
  test_support::CapturedLog log;
  EXPECT_FALSE(vote(other_slot).voted);
  EXPECT_FALSE(vote(other_slot).voted);
  EXPECT_EQ(log.count(fmt::format("at slot {}: stake=0. Sync/API/gossip remain active; voting starts only after stake "
                                  "registration.",
                                  other_slot)),
            1u);
}

TEST_F(FollowerVote, RefusalsAndTheVote) {
  using L = util::log::Level;
  {  // Not on the local chain.
    test_support::CapturedLog log;
    EXPECT_FALSE(run(follower_auto_vote(handle, hx('e'), hx('9'), 10)).voted);
    EXPECT_TRUE(log.has("[FOLLOWER AUTO-VOTE] Refusing vote for slot 10 hash eeeeeeeeeeee: block is not local "
                        "canonical/materialized yet",
                        L::warn));
  }
  {  // No stored proposal: silent.
    test_support::CapturedLog log;
    const auto outcome = vote(other_slot);
    EXPECT_FALSE(outcome.voted || outcome.already_voted || outcome.is_leader);
    EXPECT_TRUE(log.lines().empty() || !log.contains("FOLLOWER"));
  }
  {  // The node leads the slot.
    propose(own_slot);
    const auto outcome = vote(own_slot);
    EXPECT_TRUE(outcome.is_leader);
    EXPECT_FALSE(outcome.voted || outcome.already_voted);
  }
  {  // A block from someone else than the scheduled leader.
    propose(other_slot, util::base58_encode(seeded_key(3).public_key));
    test_support::CapturedLog log;
    EXPECT_FALSE(vote(other_slot).voted);
    EXPECT_TRUE(log.has(fmt::format("[LEADER MISMATCH] Rejecting vote for slot {}", other_slot), L::warn));
  }
  {  // A hash that is not hex, at the tip of the chain, from the scheduled leader.
    auto chain = linear_chain(15);
    std::uint64_t t = 10;
    while (t < 15 && *select_leader_for_slot(t, validators(5'000'000'000), own.public_key).leader != other.public_key) ++t;
    chain.resize(t);
    chain.back().hash = "not-a-hex-hash";
    chain.back().leader_pubkey = util::base58_encode(other.public_key);
    reset_global_chain(chain);
    (*run(engine().proposals.write()))[t] = chain.back();
    test_support::CapturedLog log;
    EXPECT_FALSE(run(follower_auto_vote(handle, "not-a-hex-hash", chain[t - 2].hash, t)).voted);
    EXPECT_TRUE(log.has(fmt::format("[FOLLOWER AUTO-VOTE] Invalid/zero block hash for slot {}", t), L::warn));
    reset_global_chain(linear_chain(9));
  }
  // The vote: signed, returned, not pooled; the tower holds it.
  propose(other_slot);
  const auto outcome = vote(other_slot);
  ASSERT_TRUE(outcome.voted);
  ASSERT_TRUE(outcome.vote);
  EXPECT_FALSE(outcome.already_voted || outcome.is_leader);
  EXPECT_EQ(outcome.vote->slot, other_slot);
  EXPECT_EQ(outcome.vote->validator, own.public_key);
  EXPECT_TRUE(outcome.vote->is_yes);
  // Its BLS fields: the key bound to the validator, and a turbo vote that another node admits.
  ASSERT_TRUE(outcome.vote->bls_signature && outcome.vote->bls_pubkey && outcome.vote->bls_pubkey_sig);
  EXPECT_EQ(verify_bls_binding(*outcome.vote->bls_pubkey_sig, own.public_key, *outcome.vote->bls_pubkey),
            BlsBinding::Verified);
  const auto turbo = admission_turbo_vote(*outcome.vote);
  ASSERT_TRUE(turbo);
  EXPECT_EQ(turbo->slot, other_slot);
  EXPECT_TRUE(blockchain::verify_turbo_vote(*turbo));
  EXPECT_TRUE(verify_signed_vote(*outcome.vote));
  EXPECT_TRUE(run(engine().vote_pool.read())->empty());
  EXPECT_EQ(run(engine().tower.read())->last_vote_slot, other_slot);

  {  // Asked again: the tower's last vote is this slot.
    test_support::CapturedLog log;
    const auto again = vote(other_slot);
    EXPECT_TRUE(again.already_voted);
    EXPECT_FALSE(again.voted);
    EXPECT_TRUE(log.has(fmt::format("[FOLLOWER AUTO-VOTE] Already voted at/after slot {} - skipping stale replay",
                                    other_slot),
                        L::debug));
  }
  {  // An own vote in the pool.
    (*run(engine().vote_pool.write()))[other_slot].push_back(*outcome.vote);
    const auto again = vote(other_slot);
    EXPECT_TRUE(again.already_voted);
  }
}

TEST_F(FollowerVote, WithoutAScheduledLeaderTheLeaderCheckPasses) {
  // The rotation guard withholds every decision for slots far behind the slot clock.
  test_support::ScopedEnv guard{"VELTA_ENABLE_LEADER_LAG_GUARD", "1"};
  set_leader_slot_manager_reader([]() -> std::optional<std::uint64_t> { return 5'000; });
  propose(other_slot, "anyone");
  const auto outcome = vote(other_slot);
  set_leader_slot_manager_reader(nullptr);
  EXPECT_TRUE(outcome.voted);
}

}  // namespace
}  // namespace velta::vornic
