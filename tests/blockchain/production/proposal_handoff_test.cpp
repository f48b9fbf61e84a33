// The hand-off of a generated block and its propagation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/production/proposal_handoff.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "runtime/testing.hpp"

namespace velta::blockchain::production {
namespace {

struct HandoffRig {
  std::vector<std::string> sent;  // "body" / "header"
  int imports = 0;
  std::vector<std::uint64_t> votes;
  int relays = 0;
  bool body_fails = false;
  HandoffServices services() {
    HandoffServices s;
    s.node_id = "me";
    s.header_delay_ms = [] { return 0; };
    s.record_proposed_block = [this](Block b) -> runtime::Task<void> {
      insert_proposed_block_locked(proposed, std::move(b));
      co_return;
    };
    s.import_proposal = [this](Block) -> runtime::Task<Status> {
      ++imports;
      co_return Status{};
    };
    s.spawn_leader_vote = [this](std::uint64_t slot, auto, auto) { votes.push_back(slot); };
    s.relay_produced_block = [this](Block) { ++relays; };
    s.broadcast_gossip = [this](network::GossipMessage m) -> runtime::Task<Status> {
      const bool body = std::holds_alternative<network::gossip::ProposedBlock>(m.data);
      sent.push_back(body ? "body" : "header");
      if (body && body_fails) co_return Err("no peers");
      co_return Status{};
    };
    return s;
  }
  storage::ProposedBlocksBySlot proposed;
};

Block produced(std::uint64_t slot, std::string hash) {
  Block b;
  b.slot = slot;
  b.hash = std::move(hash);
  b.parent_hash = std::string(64, 'a');
  return b;
}

std::string hex_hash(char c) { return std::string(64, c); }

TEST(ProposalHandoffTest, GenerationErrorIsReturnedVerbatimAndNothingFollows) {
  HandoffRig rig;
  auto s = rig.services();
  Result<Block, std::string> failed = Err(std::string("proposal slot 30 exceeds wall-clock safety cap 20"));
  auto r = runtime::run_to_completion(hand_off_generated_block(failed, std::chrono::steady_clock::now(), s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "proposal slot 30 exceeds wall-clock safety cap 20");
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.imports, 0);
  EXPECT_TRUE(rig.proposed.empty());
}

TEST(ProposalHandoffTest, BlockIsRecordedPropagatedImportedVotedAndItsSlotRemembered) {
  HandoffRig rig;
  rig.body_fails = true;  // the header still goes out
  auto s = rig.services();
  const auto hash = hex_hash('1');
  auto r = runtime::run_to_completion(hand_off_generated_block(produced(41'001, hash), std::chrono::steady_clock::now(), s));
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"body", "header"}));
  EXPECT_EQ(rig.relays, 1);
  EXPECT_EQ(rig.imports, 1);
  EXPECT_EQ(rig.votes, (std::vector<std::uint64_t>{41'001}));
  EXPECT_EQ(rig.proposed.at(41'001).size(), 1u);
  EXPECT_TRUE(PROPOSED_SLOTS().contains(41'001));
  EXPECT_EQ(PROPOSAL_PARENTS().get(hash)->parent_hash, hex_hash('a'));

  // The same hash again: no propagation, still imported, voted and recorded.
  rig.sent.clear();
  PROPOSED_SLOTS().erase(41'001);
  r = runtime::run_to_completion(hand_off_generated_block(produced(41'001, hash), std::chrono::steady_clock::now(), s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.relays, 1);
  EXPECT_EQ(rig.imports, 2);
  EXPECT_EQ(rig.votes.size(), 2u);
  EXPECT_TRUE(PROPOSED_SLOTS().contains(41'001));
}

TEST(ProposalHandoffTest, ZeroOrMalformedHashGetsNoVote) {
  for (const std::string& hash : {std::string(), hex_hash('0'), std::string("xyz")}) {
    HandoffRig rig;
    auto s = rig.services();
    auto r = runtime::run_to_completion(
        hand_off_generated_block(produced(41'100, hash), std::chrono::steady_clock::now(), s));
    ASSERT_TRUE(r);
    EXPECT_TRUE(rig.votes.empty()) << hash;
  }
  EXPECT_EQ(hash_bytes_or_zero(hex_hash('f'))[31], 0xff);
  EXPECT_EQ(hash_bytes_or_zero("ff"), (std::array<std::uint8_t, 32>{}));
}

TEST(ProposalHandoffTest, HeaderDelayParsing) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t ms;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 100}, {"0", 0}, {"1000", 250}, {" 50 ", 50}, {"5O", 100}, {"+20", 20}, {"", 100}}) {
    EXPECT_EQ(proposal_header_delay_ms_from_text(c.text), c.ms) << c.text.value_or("unset");
  }
}

TEST(ProposalHandoffTest, EmptyParentHashFallsBackToPreviousHash) {
  Block b;
  b.previous_hash = "prev";
  EXPECT_EQ(proposal_parent_of(b), "prev");
  b.parent_hash = "par";
  EXPECT_EQ(proposal_parent_of(b), "par");
}

}  // namespace
}  // namespace velta::blockchain::production
