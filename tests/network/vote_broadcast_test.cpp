#include "network/vote_broadcast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/testing.hpp"
#include "staking/min_stake.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

constexpr const char* kRefusalLine = "[VOTE-EMIT] Suppressed: this node has stake=0";

struct VoteRig {
  VoteRig() {
    vote.slot = 42;
    vote.validator[0] = 7;
    vote.is_yes = true;
  }

  VoteBroadcastServices services() {
    VoteBroadcastServices s;
    s.listed_stake = [this](std::string key) -> runtime::Task<std::optional<std::uint64_t>> {
      asked.push_back(std::move(key));
      co_return listed;
    };
    s.relay_vote_http = [this](vornic::VoteMessage m) { relayed.push_back(std::move(m)); };
    s.broadcast = [this](GossipMessage m) -> runtime::Task<Result<void, GossipError>> {
      sent.push_back(std::move(m));
      if (gossip_fails) co_return Err(GossipError::no_peers_available());
      co_return Result<void, GossipError>{};
    };
    s.own_id = [] { return std::string("OwnNode1"); };
    s.throttle = &throttle;
    return s;
  }
  void send() { runtime::run_to_completion(broadcast_vote(services(), vote)); }

  vornic::SignedVote vote;
  std::optional<std::uint64_t> listed;
  bool gossip_fails = false;
  std::vector<std::string> asked;
  std::vector<vornic::VoteMessage> relayed;
  std::vector<GossipMessage> sent;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  util::ThrottleRegistry throttle{[this] { return now; }};
};

TEST(VoteBroadcast, StakeGateAtTheMinimum) {
  const std::uint64_t minimum = staking::min_validator_stake();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> listed;
    bool sent;
  };
  const Case cases[] = {
      {"equal to the minimum", minimum, true},
      {"well above", minimum * 3, true},
      {"one below", minimum - 1, false},
      {"zero", 0, false},
      {"not listed (or no manager)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    VoteRig rig;
    rig.listed = c.listed;
    rig.send();
    ASSERT_EQ(rig.asked, std::vector<std::string>{util::base58_encode(rig.vote.validator)});
    EXPECT_EQ(rig.sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(rig.relayed.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(log.has(kRefusalLine, util::log::Level::warn), !c.sent);
    if (!c.sent) continue;
    EXPECT_TRUE(log.contains("[BROADCAST_VOTE] Broadcasting Vote via Gossip for slot 42"));
    const GossipMessage& m = rig.sent.front();
    EXPECT_EQ(m.sender, "OwnNode1");
    EXPECT_EQ(m.ttl, 5);
    EXPECT_TRUE(m.known_peers.empty());
    const auto* carried = std::get_if<gossip::Vote>(&m.data);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->vote, vornic::vote_message_from_signed_vote(rig.vote));
    EXPECT_EQ(rig.relayed.front(), carried->vote);
  }
}

TEST(VoteBroadcast, RefusalWarnsOncePerThirtySeconds) {
  CapturedLog log;
  VoteRig rig;
  const std::uint64_t suppressed_before = rig.throttle.suppressed_total();
  rig.send();
  rig.now += 10s;
  rig.send();
  EXPECT_EQ(log.count(kRefusalLine), 1u);
  rig.now += 21s;  // 31 s after the first line
  rig.send();
  EXPECT_EQ(log.count(kRefusalLine), 2u);
  EXPECT_EQ(rig.throttle.suppressed_total() - suppressed_before, 1u);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(VoteBroadcast, RelayStartsEvenWhenGossipFails) {
  CapturedLog log;
  VoteRig rig;
  rig.listed = staking::min_validator_stake();
  rig.gossip_fails = true;
  rig.send();
  EXPECT_EQ(rig.relayed.size(), 1u);
  EXPECT_TRUE(log.has("Failed to broadcast vote via gossip: NoPeersAvailable", util::log::Level::warn));
}

}  // namespace
}  // namespace velta::network
