#include "network/gossip_egress.hpp"

#include <gtest/gtest.h>

#include "broadcast_fixture.hpp"
#include "network/gossip_kinds.hpp"
#include "testing/captured_log.hpp"
#include "util/throttle.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::BroadcastWorld;
using testing::fixture_key;

bool egress_allowed(BroadcastWorld& w) {
  return runtime::run_to_completion(w.ctx, consensus_egress_allowed(*w.net->stake_view()));
}

TEST(GossipEgress, RoleMustBeValidatorInAnyLetterCase) {
  BroadcastWorld w;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"validator", true}, {"Validator", true}, {"VALIDATOR", true}, {"validator ", false}, {"fullnode", false},
      {std::nullopt, false}};
  for (const auto& [role, want] : cases) {
    test_support::ScopedEnv env("NODE_TYPE", role);
    EXPECT_EQ(egress_allowed(w), want) << role.value_or("<unset>");
  }
}

TEST(GossipEgress, StakeDecidesAndTheStaticTableStandsInForTheDirectory) {
  BroadcastWorld w;
  w.validators = {{fixture_key(1), 999'999'999}};  // below the minimum validator stake
  EXPECT_FALSE(egress_allowed(w));
  w.validators = {{fixture_key(9), 5'000'000'000}};  // not listed: the static table decides
  EXPECT_FALSE(egress_allowed(w));
  w.static_stakes[testing::fixture_node_id(1)] = 1'000'000'000;
  EXPECT_TRUE(egress_allowed(w));
}

TEST(GossipEgress, BlockedConsensusKindsLogOneWarningPerTenSeconds) {
  BroadcastWorld w;
  w.validators = {{fixture_key(1), 5}};
  testing::fresh_throttle_clock();
  test_support::CapturedLog log;
  const auto& view = *w.net->stake_view();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(runtime::run_to_completion(pass_consensus_egress(view, kinds::kVote)));
  EXPECT_EQ(log.count("[CONSENSUS EGRESS BLOCK] Suppressed Vote from non-staked/non-validator runtime"), 1U);
  testing::advance_throttle_clock(10s);
  const auto before = util::throttled_logs_suppressed_total();
  EXPECT_FALSE(runtime::run_to_completion(pass_consensus_egress(view, kind_index_of<gossip::ProposalHeader>)));
  EXPECT_EQ(log.count("[CONSENSUS EGRESS BLOCK]"), 2U);
  EXPECT_EQ(util::throttled_logs_suppressed_total() - before, 99U);
  // Transactions and pings are not consensus traffic.
  EXPECT_TRUE(runtime::run_to_completion(pass_consensus_egress(view, kinds::kTx)));
  EXPECT_TRUE(runtime::run_to_completion(pass_consensus_egress(view, kind_index_of<gossip::Ping>)));
}

TEST(GossipEgress, VoteAnnouncementReadsTheExactFallbackWords) {
  test_support::CapturedLog log;
  vornic::VoteMessage vote;
  vote.block_index = 42;
  vote.block_hash = "0123456789abcdef0123";
  vote.validator_pubkey = "ABCDEFGHIJ";
  for (const char* value : {"True", "yes"}) {
    test_support::ScopedEnv env("UDP_VOTE_FALLBACK", std::optional<std::string>(value));
    announce_vote_broadcast(vote);
  }
  EXPECT_TRUE(log.contains(
      "[VOTE BROADCAST] Slot 42 | Block 0123456789abcdef | Validator ABCDEFGH | Starting broadcast... (UDP_FALLBACK=false)"));
  EXPECT_TRUE(log.contains("(UDP_FALLBACK=true)"));
}

}  // namespace
}  // namespace velta::network
