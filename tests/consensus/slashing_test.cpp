#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "consensus/slashing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"

namespace velta::consensus {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;
using util::log::Level;

const ValidatorId kV = [] {
  ValidatorId id;
  id.fill(0x11);
  return id;
}();

void vote(SlashingDetector& d, std::uint64_t slot, const std::string& block, std::uint64_t source,
          std::uint64_t target, const std::string& sig = "sig") {
  detect_slashable_vote(d, kV, slot, block, "parent-" + block, sig, source, target);
}

std::string text(const SlashingEvidenceRecord& r, const std::string& key) { return std::get<std::string>(r.details.at(key)); }
std::uint64_t number(const SlashingEvidenceRecord& r, const std::string& key) {
  return std::get<std::uint64_t>(r.details.at(key));
}

TEST(SlashingDetector, DoubleVotesAreRecordedAgainstTheFirstConflictingVote) {
  SlashingDetector d;
  CapturedLog log;
  vote(d, 10, "A", 9, 10);
  vote(d, 10, "A", 9, 10);  // a repeat is no offence
  EXPECT_TRUE(d.pending_evidence.empty());
  vote(d, 10, "B", 9, 10);
  vote(d, 10, "C", 9, 10);
  ASSERT_EQ(d.pending_evidence.size(), 2u);
  const std::vector<std::string> second = {"B", "C"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = d.pending_evidence[i];
    EXPECT_EQ(r.evidence_type, "double_vote");
    EXPECT_EQ(r.slot, 10u);
    EXPECT_EQ(text(r, "vote1_hash"), "A");
    EXPECT_EQ(text(r, "vote2_hash"), second[i]);
    EXPECT_EQ(text(r, "vote1_parent_hash"), "parent-A");
    EXPECT_EQ(number(r, "slot"), 10u);
  }
  EXPECT_EQ(d.vote_history.at(kV).size(), 4u);
  EXPECT_EQ(log.count("Double vote detected from validator 1111111111111111111111111111111111111111111111111111111111111111"), 2u);
}

TEST(SlashingDetector, SurroundVotes) {
  struct Case {
    const char* name;
    std::uint64_t old_source, old_target, new_source, new_target;
    bool found;
    std::uint64_t outer_source;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"new surrounds old", 4, 6, 2, 9, true, 2, "Surround vote (new surrounds old) detected"},
      {"old surrounds new", 2, 9, 4, 6, true, 2, "Surround vote (old surrounds new) detected"},
      {"equal source", 4, 6, 4, 9, false, 0, ""},
      {"adjacent slot spans", 9, 10, 10, 11, false, 0, ""},
  };
  for (const auto& c : cases) {
    SlashingDetector d;
    CapturedLog log;
    vote(d, c.old_target, "old", c.old_source, c.old_target);
    vote(d, c.new_target, "new", c.new_source, c.new_target);
    ASSERT_EQ(d.pending_evidence.size(), c.found ? 1u : 0u) << c.name;
    if (!c.found) continue;
    const auto& r = d.pending_evidence[0];
    EXPECT_EQ(r.evidence_type, "surround_vote") << c.name;
    EXPECT_EQ(number(r, "outer_source"), c.outer_source) << c.name;
    EXPECT_EQ(r.slot, c.new_target) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
}

TEST(SlashingDetector, SlashedValidatorsLeaveNoTrace) {
  SlashingDetector d;
  d.slashed_validators.insert(kV);
  vote(d, 10, "A", 9, 10);
  vote(d, 10, "B", 9, 10);
  EXPECT_TRUE(d.vote_history.empty());
  EXPECT_TRUE(d.pending_evidence.empty());
}

TEST(SlashingDetector, HistoryKeepsTheLast256VotesPerValidator) {
  SlashingDetector d;
  for (std::uint64_t s = 1; s <= 300; ++s) vote(d, s, "block", s - 1, s);
  const auto& history = d.vote_history.at(kV);
  ASSERT_EQ(history.size(), 256u);
  EXPECT_EQ(history.front().slot, 45u);  // slots 1..44 forgotten
  vote(d, 44, "other", 43, 44);
  EXPECT_TRUE(d.pending_evidence.empty());
  vote(d, 46, "other", 45, 46);  // slot 45 went to make room for the vote at 44
  EXPECT_EQ(d.pending_evidence.size(), 1u);

  prune_vote_history(d, 400);  // keeps slots from 144 on, in order
  EXPECT_EQ(d.vote_history.at(kV).front().slot, 144u);
  EXPECT_EQ(d.vote_history.at(kV).size(), 300u - 143u);
  EXPECT_TRUE(std::is_sorted(d.vote_history.at(kV).begin(), d.vote_history.at(kV).end(),
                             [](const auto& a, const auto& b) { return a.slot < b.slot; }));
  prune_vote_history(d, 100000);
  EXPECT_TRUE(d.vote_history.contains(kV));  // emptied, still listed
  EXPECT_TRUE(d.vote_history.at(kV).empty());
}

TEST(SlashingDetector, FullPoolGivesWayByPriority) {
  struct Case {
    const char* name;
    std::size_t surround_in_pool;  // the rest of the 100 are double votes
    std::string incoming;
    std::size_t doubles_after, surrounds_after;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"surround refused by doubles", 0, "surround_vote", 100, 0,
       "Pending slashing evidence full and all entries are higher priority — dropping surround_vote evidence"},
      {"double replaces a double", 0, "double_vote", 100, 0,
       "Pending slashing evidence full (100 entries), evicting lower-priority entry for double_vote evidence"},
      {"surround replaces the surround", 1, "surround_vote", 99, 1, "evicting lower-priority entry for surround_vote"},
      {"double replaces the surround", 1, "double_vote", 100, 0, "evicting lower-priority entry for double_vote"},
      {"unknown type refused", 0, "mystery", 100, 0, "dropping mystery evidence"},
  };
  for (const auto& c : cases) {
    SlashingDetector d;
    for (std::size_t i = 0; i < 100; ++i) {
      d.pending_evidence.push_back({i < c.surround_in_pool ? "surround_vote" : "double_vote", {}, kV, i, 0});
    }
    CapturedLog log;
    record_slashing_evidence(d, SlashingEvidenceRecord{c.incoming, {}, kV, 999, 0});
    std::size_t doubles = 0, surrounds = 0;
    for (const auto& r : d.pending_evidence) {
      doubles += r.evidence_type == "double_vote";
      surrounds += r.evidence_type == "surround_vote";
    }
    EXPECT_EQ(d.pending_evidence.size(), 100u) << c.name;
    EXPECT_EQ(doubles, c.doubles_after) << c.name;
    EXPECT_EQ(surrounds, c.surrounds_after) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
}

TEST(SlashingDetector, EvidenceIsHandedToTheGossipOnlyWithBothSignatures) {
  ScopedEnv node_id("TARGET_NODE_ID", "node-under-test");
  SlashingDetector d;
  std::vector<network::GossipMessage> sent;
  d.broadcast = [&](network::GossipMessage m) { sent.push_back(std::move(m)); };
  const std::string key = util::base58_encode(kV);
  CapturedLog log;

  vote(d, 10, "A", 9, 10, "");
  vote(d, 10, "B", 9, 10, "sig-b");
  EXPECT_EQ(d.pending_evidence.size(), 1u);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(log.has("Skipping slashing broadcast for " + key.substr(0, 8) + " slot 10 — missing signed-vote material",
                      Level::debug));

  vote(d, 11, "C", 10, 11, "sig-c");
  vote(d, 11, "D", 10, 11, "sig-d");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender, "node-under-test");
  EXPECT_EQ(sent[0].protocol_version, 1);
  EXPECT_EQ(sent[0].ttl, 5);
  EXPECT_TRUE(sent[0].known_peers.empty());
  EXPECT_EQ(std::get<SlashingEvidence>(sent[0].data),
            (SlashingEvidence{key, 11, "C", "D", "parent-C", "parent-D", "sig-c", "sig-d"}));

  vote(d, 30, "wide", 20, 30, "sig-w");
  vote(d, 25, "narrow", 22, 25, "sig-n");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<SurroundVoteEvidence>(sent[1].data),
            (SurroundVoteEvidence{key, 30, "wide", "sig-w", 20, 30, 25, "narrow", "sig-n", 22, 25}));

  // Without a gossip network the evidence is pooled all the same.
  d.broadcast = nullptr;
  vote(d, 11, "E", 10, 11, "sig-e");
  EXPECT_EQ(d.pending_evidence.size(), 4u);
  EXPECT_EQ(sent.size(), 2u);
}

TEST(SlashingDetector, TheProcessWideDetectorSeesAdmittedVotes) {
  ValidatorId other;
  other.fill(0x77);
  const std::size_t before = global_slashing_detector().detector.pending_evidence.size();
  slashing_process_vote(other, 5, "X", "P", "", 4, 5);
  slashing_process_vote(other, 5, "Y", "P", "", 4, 5);
  std::lock_guard lock(global_slashing_detector().mutex);
  EXPECT_EQ(global_slashing_detector().detector.pending_evidence.size(), before + 1);
}

}  // namespace
}  // namespace velta::consensus
