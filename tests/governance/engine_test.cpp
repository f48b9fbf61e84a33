#include "governance/engine.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::governance {
namespace {

using test_support::CapturedLog;
using util::log::Level;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

GovernanceProposal make_proposal(std::uint64_t id, ProposalAction action, std::uint64_t voting_end_slot,
                                 bool critical = false, ProposalStatus status = Voting{}) {
  GovernanceProposal p;
  p.id = id;
  p.status = std::move(status);
  p.action = std::move(action);
  p.voting_end_slot = voting_end_slot;
  p.critical = critical;
  return p;
}

struct DecisionCase {
  const char* name;
  std::uint64_t total;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> votes;  // choice, stake; empty = no vote list
  bool critical;
  ProposalStatus expected;  // at slot 100
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionTest, DecidesAtTheEndOfVoting) {
  const DecisionCase& c = GetParam();
  GovernanceEngine engine;
  engine.insert_proposal_for_testing(make_proposal(1, Signaling{"x"}, 100, c.critical));
  for (const auto& [choice, stake] : c.votes) engine.add_vote_for_testing(1, {"v", stake, choice});

  EXPECT_TRUE(engine.evaluate_proposals(99, c.total).empty());
  const auto changes = engine.evaluate_proposals(100, c.total);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, c.expected);
  EXPECT_EQ(engine.proposal(1)->status, c.expected);
}

const std::uint64_t kThird = kMax / 3;
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    ::testing::Values(
        DecisionCase{"Passes", 1000, {{0, 300}, {1, 100}}, false, Passed{100 + 172'800}},
        DecisionCase{"PassesCritical", 1000, {{0, 300}, {1, 100}}, true, Passed{100 + 3'600}},
        DecisionCase{"NoQuorum", 1000, {{0, 200}, {1, 100}}, false, Rejected{"No quorum: 30.0% of stake voted"}},
        DecisionCase{"ThresholdNotMet", 900, {{0, 250}, {1, 130}, {2, 0}}, false,
                     Rejected{"Threshold not met: 65.8% approved"}},
        DecisionCase{"ThresholdNotMetCritical", 900, {{0, 250}, {1, 130}}, true,
                     Rejected{"Threshold not met: 65.8% approved"}},
        DecisionCase{"OnlyAbstain", 900, {{7, 300}}, false, Rejected{"Threshold not met: 0.0% approved"}},
        DecisionCase{"NoVoteList", 900, {}, false, Rejected{"No quorum: 0.0% of stake voted"}},
        DecisionCase{"TotalZero", 0, {{0, 5}}, false, Rejected{"No quorum: 500.0% of stake voted"}},
        DecisionCase{"ExactlyOneThirdMeetsQuorum", 900, {{0, 300}}, false, Passed{100 + 172'800}},
        DecisionCase{"ExactlyTwoThirds", 900, {{0, 200}, {1, 100}}, false, Passed{100 + 172'800}},
        DecisionCase{"TwoThirdsFailsCritical", 900, {{0, 200}, {1, 100}}, true,
                     Rejected{"Threshold not met: 66.7% approved"}},
        DecisionCase{"ThreeQuartersCritical", 900, {{0, 300}, {1, 100}}, true, Passed{100 + 3'600}},
        // 3 x P, Y x 3 and D x 2 exceed 64 bits here.
        DecisionCase{"StakesNear64Bits", kMax, {{0, kThird * 2}, {1, kThird}}, false, Passed{100 + 172'800}},
        DecisionCase{"StakesNear64BitsNoQuorum", kMax, {{0, kThird - 1}}, false,
                     Rejected{"No quorum: 33.3% of stake voted"}},
        DecisionCase{"SaturatingSums", kMax, {{0, kMax}, {0, kMax}, {1, kMax}}, false, Passed{100 + 172'800}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GovernanceEngine, ExecutesOnceAtTheFirstTickAtOrAfterItsSlot) {
  CapturedLog log;
  GovernanceEngine engine;
  engine.insert_proposal_for_testing(make_proposal(9, ParameterChange{"fee", "7"}, 10, true));
  engine.add_vote_for_testing(9, {"a", 100, kVoteYes});

  EXPECT_TRUE(engine.governance_tick(10, 100).empty());  // passes; executable at 3,610
  EXPECT_TRUE(engine.governance_tick(3'609, 100).empty());
  const auto outcomes = engine.governance_tick(3'700, 100);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].proposal_id, 9u);
  EXPECT_EQ(outcomes[0].action, "ParameterChange");
  EXPECT_TRUE(outcomes[0].applied);
  EXPECT_EQ(outcomes[0].detail, "fee := 7");
  EXPECT_EQ(engine.proposal(9)->status, ProposalStatus{Executed{3'700}});
  EXPECT_EQ(engine.parameter("fee"), "7");
  EXPECT_TRUE(engine.governance_tick(9'999, 100).empty());
  EXPECT_EQ(log.count("applied ParameterChange"), 1u);
}

TEST(GovernanceEngine, FinalAndCancelledStatusesStayUnchanged) {
  GovernanceEngine engine;
  engine.insert_proposal_for_testing(make_proposal(1, Signaling{}, 0, false, Rejected{"r"}));
  engine.insert_proposal_for_testing(make_proposal(2, Signaling{}, 0, false, Executed{5}));
  engine.insert_proposal_for_testing(make_proposal(3, Signaling{}, 0, false, Cancelled{}));
  EXPECT_TRUE(engine.evaluate_proposals(1'000'000, 10).empty());
}

TEST(GovernanceEngine, TallySumsByChoice) {
  GovernanceEngine engine;
  EXPECT_FALSE(engine.tally_votes(1, 10).has_value());
  for (auto [choice, stake] : std::array<std::pair<std::uint8_t, std::uint64_t>, 4>{{{0, 5}, {1, 3}, {2, 2}, {9, 1}}})
    engine.add_vote_for_testing(1, {"v", stake, choice});
  const auto tally = engine.tally_votes(1, 77);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->yes, 5u);
  EXPECT_EQ(tally->no, 3u);
  EXPECT_EQ(tally->abstain, 3u);
  EXPECT_EQ(tally->total_stake, 77u);
  EXPECT_EQ(tally->vote_count, 4u);
}

struct ActionCase {
  ProposalAction action;
  const char* name;
  bool applied;
  const char* detail;
  const char* line;
  Level level;
};

TEST(GovernanceEngine, ActionsLogAndReport) {
  const ActionCase cases[] = {
      {ParameterChange{"k", "v"}, "ParameterChange", true, "k := v", "[governance] proposal 4 applied ParameterChange k=v",
       Level::info},
      {FeatureGate{"g", true}, "FeatureGate", true, "g := true", "[governance] proposal 4 applied FeatureGate g=true",
       Level::info},
      {TreasurySpend{"bob", "rent", 12}, "TreasurySpend", false, "queued: 12 -> bob",
       "[governance] proposal 4 MANDATES TreasurySpend recipient=bob amount=12 memo=\"rent\" (queued for signed-tx "
       "enactment; not auto-debited)",
       Level::warn},
      {SoftwareUpgrade{"2.1", 500}, "SoftwareUpgrade", true, "signal v2.1 @ slot 500",
       "[governance] proposal 4 signals SoftwareUpgrade version=2.1 upgrade_slot=500", Level::warn},
      {SlashValidator{"pk", "ev", 250}, "SlashValidator", false, "queued: slash pk @ 250bps",
       "[governance] proposal 4 MANDATES SlashValidator pubkey=pk bps=250 evidence=ev (queued for consensus-layer "
       "enactment)",
       Level::warn},
      {Emergency{"halt"}, "Emergency", true, "halt", "[governance] proposal 4 EMERGENCY passed: halt", Level::warn},
      {Signaling{"hi"}, "Signaling", true, "hi", "[governance] proposal 4 signaling passed: hi", Level::info},
  };
  for (const ActionCase& c : cases) {
    CapturedLog log;
    GovernanceEngine engine;
    const GovernanceOutcome outcome = engine.governance_apply_proposal(4, c.action);
    EXPECT_EQ(outcome.action, c.name);
    EXPECT_EQ(outcome.applied, c.applied) << c.name;
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
  }
  GovernanceEngine engine;
  engine.governance_apply_proposal(1, FeatureGate{"g", true});
  engine.governance_apply_proposal(2, FeatureGate{"g", false});
  EXPECT_EQ(engine.feature_gate("g"), false);
}

TEST(GovernanceEngine, RestoresTheNextProposalId) {
  test_support::TempDir dir;
  const std::array<std::string_view, 2> families{"default", kGovernanceFamily};
  auto store = storage::Store::open(dir.path().string() + "/db", families);
  ASSERT_TRUE(store);
  const auto cf = (*store)->cf(kGovernanceFamily);
  auto put = [&](std::string value) { ASSERT_TRUE((*store)->put(cf, kNextProposalIdKey, value)); };

  std::atomic<std::uint64_t> counter{1};
  restore_next_proposal_id(nullptr, counter);
  restore_next_proposal_id(store->get(), counter);  // absent
  EXPECT_EQ(counter, 1u);
  put(std::string("\0\0\0\0\0\0\x2a", 7));
  restore_next_proposal_id(store->get(), counter);
  EXPECT_EQ(counter, 1u);
  CapturedLog log;
  put(std::string("\0\0\0\0\0\0\0\x2a", 8));
  restore_next_proposal_id(store->get(), counter);
  EXPECT_EQ(counter, 42u);
  EXPECT_TRUE(log.has("[governance] restored next_proposal_id=42 from DB", Level::info));
  put(std::string("\0\0\0\0\0\0\0\x05", 8));
  restore_next_proposal_id(store->get(), counter);
  EXPECT_EQ(counter, 42u);
}

}  // namespace
}  // namespace velta::governance
