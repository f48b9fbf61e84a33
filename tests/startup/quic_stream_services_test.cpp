// The follower handling of a block rebuilt from a connection's shreds, over an engine of its
// own, the process-wide chain state and a recording vote broadcast.
#include "startup/quic_stream_services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "blockchain/production/proposal_records.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/leader.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::startup {
namespace {

using namespace vornic::engine_test;
using test_support::CapturedLog;
using util::log::Level;

std::string lines_of(const CapturedLog& log) {
  std::string out;
  for (const auto& line : log.messages()) out += line + "\n";
  return out;
}

class ShredCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    vornic::vote_execution_proofs().clear();
    for (std::uint64_t s = 2; s <= 15 && slot == 0; ++s) {
      if (*vornic::select_leader_for_slot(s, validators(), own.public_key).leader == other.public_key) slot = s;
    }
    ASSERT_NE(slot, 0u);
    // The rebuilt block extends the tip; the import alone finds it not yet vote-ready.
    reset_global_chain(linear_chain(static_cast<int>(slot) - 1));
    fresh_engine();
  }
  void TearDown() override { vornic::vote_execution_proofs().clear(); }

  std::vector<genesis::ValidatorInfo> validators() const { return {validator_of(own), validator_of(other)}; }
  void fresh_engine() {
    engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(std::make_shared<const crypto::KeyPair>(own), nullptr);
    run(run(engine->read())->validator_set->write())->validators = validators();
  }
  // The block on top of the tip at `slot`, proposed by its scheduled leader.
  blockchain::Block rebuilt() const {
    static const std::string digits = "123456789abcdef";
    blockchain::Block b = body_block(slot, slot, hx(digits[slot - 1]), hx(digits[slot - 2]));
    b.leader_pubkey = util::base58_encode(other.public_key);
    return b;
  }
  ShredCompletionServices services(std::optional<std::string> validation_error) {
    ShredCompletionServices s;
    s.engine = [this] { return engine; };
    // A block that passed (or was found applied already) has its execution on the tip recorded.
    s.validate = [this, validation_error](blockchain::Block b) -> runtime::Task<Status> {
      ++validations;
      vornic::record_vote_execution_proof(b.slot, b.hash, b.previous_hash);
      if (validation_error) co_return Err(*validation_error);
      co_return Status{};
    };
    s.broadcast = [this](vornic::SignedVote vote) -> runtime::Task<void> {
      sent.push_back(vote);
      co_return;
    };
    return s;
  }
  void complete(std::optional<std::string> validation_error = std::nullopt) {
    run(complete_shred_block(services(std::move(validation_error)), rebuilt()));
  }
  std::size_t pooled_own_votes() {
    auto& bft = const_cast<vornic::VornicBft&>(*run(engine->read()));
    auto pool = run(bft.vote_pool.read());
    return pool->contains(slot) ? pool->at(slot).size() : 0;
  }

  crypto::Ed25519KeyPair own = seeded_key(1);
  crypto::Ed25519KeyPair other = seeded_key(2);
  std::uint64_t slot = 0;
  vornic::EngineHandle engine;
  int validations = 0;
  std::vector<vornic::SignedVote> sent;
  test_support::ScopedEnv node_id{"TARGET_NODE_ID", util::base58_encode(seeded_key(1).public_key)};
  ScopedOwnVoteServices voting{gate_only(true)};
};

TEST_F(ShredCompletion, TheValidationOutcomeDecidesTheVoteAndItsPath) {
  struct Case {
    std::optional<std::string> error;
    bool votes;
    bool benign;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, false},
           {"Duplicate transaction in block", true, true},
           {"block already applied", true, true},
           {"a block with the same hash is stored", true, true},
           {"duplicate transaction in block", false, false},  // the texts are case-sensitive
           {"proposal deterministic execution failed: bad root", false, false},
       }) {
    SCOPED_TRACE(c.error.value_or("valid"));
    fresh_engine();
    sent.clear();
    blockchain::production::PROPOSAL_PARENTS().clear();
    vornic::vote_execution_proofs().clear();
    CapturedLog log;
    complete(c.error);
    const std::string hash12 = rebuilt().hash.substr(0, 12);
    ASSERT_EQ(sent.size(), c.votes ? 1u : 0u) << lines_of(log);
    EXPECT_EQ(pooled_own_votes(), c.votes ? 1u : 0u);
    EXPECT_EQ(blockchain::production::PROPOSAL_PARENTS().get(rebuilt().hash).has_value(), c.votes);
    if (c.votes) {
      EXPECT_EQ(util::hex_encode(sent[0].block_hash), rebuilt().hash);
      EXPECT_EQ(sent[0].validator, own.public_key);
    }
    EXPECT_EQ(log.contains(fmt::format("✅ [FOLLOWER AUTO-VOTE] Voted for slot {} hash {}", slot, hash12)),
              c.votes && !c.benign);
    EXPECT_EQ(log.contains(fmt::format("✅ [FOLLOWER AUTO-VOTE] (benign-dup) Voted for slot {} hash {}", slot, hash12)),
              c.benign);
    EXPECT_EQ(log.has(fmt::format("📡 [BROADCAST] Sent vote for slot {} to peers", slot), Level::debug),
              c.votes && !c.benign);
    // The vote path names itself in the engine's own lines.
    EXPECT_EQ(log.contains("[quic_auto_vote CM]"), c.votes && !c.benign);
    EXPECT_EQ(log.contains("[quic_benign_dup_auto_vote CM]"), c.benign);
    if (c.benign) {
      EXPECT_TRUE(log.contains(
          fmt::format("[SHRED-COMPLETE] Benign verification result ({}), safe to vote for slot {}", *c.error, slot)));
    }
    if (!c.votes) {
      EXPECT_TRUE(
          log.contains(fmt::format("Proposal execution from shreds FAILED: {}. NOT voting for slot {}.", *c.error, slot)));
    }
  }
}

TEST_F(ShredCompletion, ASecondCompletionOfTheSlotSendsNoSecondVote) {
  complete();
  CapturedLog log;
  complete();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(pooled_own_votes(), 1u);
  EXPECT_TRUE(log.has(fmt::format("🔄 [FOLLOWER AUTO-VOTE] Already had vote for slot {}", slot), Level::debug));
}

TEST_F(ShredCompletion, WithoutAnEngineTheBlockIsStillValidatedAndItsParentRecorded) {
  engine.reset();
  blockchain::production::PROPOSAL_PARENTS().clear();
  CapturedLog log;
  complete();
  EXPECT_EQ(validations, 1);
  EXPECT_TRUE(sent.empty());
  const auto parent = blockchain::production::PROPOSAL_PARENTS().get(rebuilt().hash);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->parent_hash, rebuilt().previous_hash);
  EXPECT_TRUE(log.has("[FOLLOWER] Vornic BFT global instance not available at block completion", Level::debug));
  EXPECT_TRUE(log.has("[FOLLOWER AUTO-VOTE] Vornic BFT global instance not available post-store", Level::debug));
}

TEST_F(ShredCompletion, AFailedImportStillValidatesButLeavesNothingToVoteOn) {
  blockchain::Block foreign = rebuilt();
  foreign.leader_pubkey = util::base58_encode(seeded_key(3).public_key);
  CapturedLog log;
  run(complete_shred_block(services(std::nullopt), foreign));
  EXPECT_TRUE(log.contains("⚠️ BFT import_proposal failed at shred completion: "));
  EXPECT_EQ(validations, 1);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace velta::startup
