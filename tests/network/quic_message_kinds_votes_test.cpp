#include "network/quic_message_kinds_votes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"

namespace velta::network::quic_votes_test {
namespace {

using util::log::Level;

crypto::Ed25519KeyPair voter() {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(70 + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

vornic::VoteMessage signed_message(std::uint64_t slot) {
  Hash32 block{};
  block.fill(3);
  return vornic::vote_message_from_signed_vote(vornic::new_signed_vote(slot, block, Hash32{}, 0, voter(), true));
}

struct Fakes {
  std::optional<Result<VoteOutcome>> answer = Result<VoteOutcome>(VoteOutcome::Recorded);
  std::optional<std::uint64_t> stake = 5;
  std::vector<std::string> refreshed, relayed, rewarded;
  int admitted = 0;

  VoteServices services() {
    VoteServices s;
    s.relay_vote_http = [this](const vornic::SignedVote& v) { relayed.push_back(std::to_string(v.slot)); };
    s.refresh_peer_ip_limit = [this](const std::string& addr, const std::string&) { refreshed.push_back(addr); };
    s.admit = [this](vornic::SignedVote, std::function<runtime::Task<void>(VoteOutcome)> under_guard)
        -> runtime::Task<std::optional<Result<VoteOutcome>>> {
      ++admitted;
      if (answer && *answer) co_await under_guard(**answer);
      co_return answer;
    };
    s.validator_stake = [this](const vornic::Ed25519PublicKeyBytes&) -> runtime::Task<std::optional<std::uint64_t>> {
      co_return stake;
    };
    s.stake_meets_minimum = [](std::uint64_t s) { return s >= 5; };
    s.reward_sender = [this](const std::string& who) { rewarded.push_back(who); };
    return s;
  }
};

TEST(QuicVotesTest, ReceiptLineIsThrottledAndCounted) {
  auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  auto now = start;
  util::throttle_registry().set_clock([&] { return now; });
  test_support::CapturedLog log;
  const auto before_votes = metrics::metric_cells().votes_received_total.load();
  const auto before_suppressed = util::throttled_logs_suppressed_total();
  const std::string id = util::base58_encode(voter().public_key);
  ReceivedVote received{signed_message(9), id, "10.0.0.1"};
  note_uni_vote(received);
  now = start + std::chrono::seconds(1);
  note_uni_vote(received);
  now = start + std::chrono::milliseconds(1600);
  note_uni_vote(received);
  util::throttle_registry().set_clock({});
  EXPECT_EQ(log.count("🗳️ [UniStream] Received vote for block #9 from " + id), 2u);
  EXPECT_TRUE(log.has("🗳️ [UniStream] Received vote for block #9 from " + id + " (suppressed 1)", Level::info));
  EXPECT_EQ(metrics::metric_cells().votes_received_total.load() - before_votes, 3u);
  EXPECT_EQ(util::throttled_logs_suppressed_total() - before_suppressed, 1u);
}

TEST(QuicVotesTest, DirectAndRelayedVotes) {
  const std::string id = util::base58_encode(voter().public_key);
  {
    Fakes fakes;
    auto services = fakes.services();
    runtime::run_to_completion(handle_uni_vote(services, {signed_message(4), id, "10.0.0.1"}));
    EXPECT_EQ(fakes.refreshed, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(fakes.relayed.size(), 1u);
    EXPECT_EQ(fakes.rewarded, std::vector<std::string>{id});
  }
  {
    // Relayed by another peer: admitted and rewarded alike, the address budget untouched.
    Fakes fakes;
    fakes.stake.reset();
    test_support::CapturedLog log;
    auto services = fakes.services();
    runtime::run_to_completion(handle_uni_vote(services, {signed_message(4), "relay-peer", "10.0.0.2"}));
    EXPECT_TRUE(fakes.refreshed.empty());
    EXPECT_EQ(fakes.admitted, 1);
    EXPECT_EQ(fakes.rewarded, std::vector<std::string>{"relay-peer"});
    EXPECT_TRUE(log.has("⚠️ [UniStream] Counted vote from unknown/zero-stake validator " + id, Level::warn));
  }
}

TEST(QuicVotesTest, RefusedVotes) {
  const std::string id = util::base58_encode(voter().public_key);
  auto forged = signed_message(4);
  forged.block_index = 5;
  struct Case {
    const char* name;
    ReceivedVote received;
    std::optional<Result<VoteOutcome>> answer;
    std::string line;
    int admitted;
  };
  const Case cases[] = {
      {"forged, direct", {forged, id, "a"}, VoteOutcome::Recorded,
       "⛔ [Security] Invalid signature from authenticated peer " + id + "! Dropping vote.", 0},
      {"forged, relayed", {forged, "relay", "a"}, VoteOutcome::Recorded,
       "⛔ [Security] Invalid signature on relayed vote via relay — dropping", 0},
      {"engine busy", {signed_message(4), id, "a"}, std::nullopt,
       "⚠️ [UniStream] BFT lock timeout for vote processing - skipping", 1},
      {"engine refuses", {signed_message(4), id, "a"}, Result<VoteOutcome>(Err(std::string("Equivocation detected"))),
       "⚠️ [UniStream] Vote processing failed: Equivocation detected", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log;
    Fakes fakes;
    fakes.answer = c.answer;
    auto services = fakes.services();
    runtime::run_to_completion(handle_uni_vote(services, c.received));
    EXPECT_TRUE(log.has(c.line, Level::warn));
    EXPECT_EQ(fakes.admitted, c.admitted);
    EXPECT_TRUE(fakes.rewarded.empty());
  }
}

}  // namespace
}  // namespace velta::network::quic_votes_test
