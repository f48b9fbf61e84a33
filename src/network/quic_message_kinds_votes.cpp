#include "network/quic_message_kinds_votes.hpp"

#include <utility>

#include "metrics/metrics.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::network {

namespace {

constexpr const char* kVotesLog = kQuicVoteLogTarget;

std::optional<vornic::Ed25519PublicKeyBytes> uni_vote_sender_key(const std::string& sender) {
  vornic::Ed25519PublicKeyBytes key{};
  if (!util::base58_decode_into(sender, key)) return std::nullopt;
  auto parsed = vornic::parse_validator_pubkey(sender);
  if (!parsed) return std::nullopt;
  return key;
}

}  // namespace

void note_uni_vote(const ReceivedVote& received) {
  const auto& vote = received.vote;
  const bool direct = received.sender == vote.validator_pubkey;
  util::throttled_log(kVoteReceiptThrottleTag, kVoteReceiptWindow, [&](std::string_view suffix) {
    if (direct) {
      VLOG_INFO(kVotesLog, "🗳️ [UniStream] Received vote for block #{} from {}{}", vote.block_index,
                vote.validator_pubkey, suffix);
    } else {
      VLOG_DEBUG(kVotesLog, "⚠️ [UniStream] Vote from {} relayed via {} (Identity Mismatch){}", vote.validator_pubkey,
                 received.sender, suffix);
    }
  });
  metrics::metric_cells().votes_received_total.add();
}

runtime::Task<void> handle_uni_vote(const VoteServices& services, ReceivedVote received) {
  const bool direct = received.sender == received.vote.validator_pubkey;
  // A vote whose fields do not decode cannot carry a valid signature.
  std::optional<vornic::SignedVote> vote;
  if (auto unverified = vornic::signed_vote_from_vote_message(received.vote)) {
    if (auto verified = std::move(*unverified).verify()) vote = std::move(*verified);
  }
  if (!vote) {
    if (direct) {
      VLOG_WARN(kVotesLog, "⛔ [Security] Invalid signature from authenticated peer {}! Dropping vote.",
                received.sender);
    } else {
      VLOG_WARN(kVotesLog, "⛔ [Security] Invalid signature on relayed vote via {} — dropping", received.sender);
    }
    co_return;
  }
  if (direct && services.refresh_peer_ip_limit) services.refresh_peer_ip_limit(received.sender_address, received.sender);
  if (services.relay_vote_http) services.relay_vote_http(*vote);
  if (services.mark_validator_seen) {
    if (auto key = uni_vote_sender_key(received.sender)) co_await services.mark_validator_seen(*key);
  }
  const std::uint64_t slot = vote->slot;
  const auto validator = vote->validator;
  const std::string& validator_text = received.vote.validator_pubkey;
  auto under_guard = [&](VoteOutcome outcome) -> runtime::Task<void> {
    switch (outcome) {
      case VoteOutcome::Recorded:
        VLOG_DEBUG(kVotesLog, "✅ [UniStream] process_vote recorded slot {}", slot);
        break;
      case VoteOutcome::Duplicate:
        VLOG_DEBUG(kVotesLog, "♻️ [UniStream] process_vote duplicate slot {}", slot);
        break;
      case VoteOutcome::NotInCommittee:
        VLOG_TRACE(kVotesLog, "[COMMITTEE] Vote dropped (not in committee) for slot {}", slot);
        break;
      case VoteOutcome::Ancient:
        VLOG_TRACE(kVotesLog, "🛡️ [UniStream] Ancient vote dropped (below finality cutoff) for slot {}", slot);
        break;
    }
    auto stake = co_await services.validator_stake(validator);
    if (!stake || !services.stake_meets_minimum(*stake)) {
      VLOG_WARN(kVotesLog,
                "⚠️ [UniStream] Counted vote from unknown/zero-stake validator {} — snapshot refresh will rely on "
                "periodic broadcasts",
                validator_text);
    }
    services.reward_sender(received.sender);
  };
  std::function<runtime::Task<void>(VoteOutcome)> guarded = under_guard;
  auto admission = services.admit(std::move(*vote), std::move(guarded));
  auto outcome = co_await std::move(admission);
  if (!outcome) {
    VLOG_WARN(kVotesLog, "⚠️ [UniStream] BFT lock timeout for vote processing - skipping");
    co_return;
  }
  if (!*outcome) VLOG_WARN(kVotesLog, "⚠️ [UniStream] Vote processing failed: {}", outcome->error());
}

}  // namespace velta::network
