#include "vornic/engine/auto_vote_companions.hpp"

#include <fmt/format.h>

#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::vornic {

RosterCounts log_validator_roster(std::uint64_t slot, std::span<const genesis::ValidatorInfo> validators,
                                  const Ed25519PublicKeyBytes& own_key) {
  (void)slot;
  RosterCounts counts;
  std::size_t i = 0;
  for (const auto& v : validators) {
    ++i;
    const std::string id = util::base58_encode(ByteView(v.public_key.data(), v.public_key.size()));
    const bool self = v.public_key == own_key;
    std::string reasons;
    const auto add = [&reasons](std::string_view r) {
      if (!reasons.empty()) reasons += ',';
      reasons += r;
    };
    if (v.stake == 0) add("stake=0");
    add(v.is_online ? "online" : "offline");
    add(v.last_seen ? "seen" : "unseen");
    if (self) add("self");
    std::string_view status;
    if (staking::stake_is_consensus_eligible(v.stake)) {
      status = v.is_online ? "Online" : "Offline";
      ++(v.is_online ? counts.quorum_online : counts.staked_offline);
    } else {
      status = v.is_online ? "Connected (non-voting)" : "Disconnected (non-voting)";
      ++counts.zero_stake;
    }
    VLOG_DEBUG(kEngineLogTarget, "[VALIDATOR {}] {} | Stake: {} | Status: {} {} | Reasons: {}", i, hash_prefix(id, 8),
              v.stake, status, self ? "(ME)" : "", reasons);
  }
  VLOG_DEBUG(kEngineLogTarget, "[VALIDATOR SUMMARY] quorum-online: {} | staked-offline: {} | zero-stake: {} | total: {}",
            counts.quorum_online, counts.staked_offline, counts.zero_stake, validators.size());
  return counts;
}

void warn_no_online_validators(std::uint64_t slot, std::size_t registered) {
  util::throttled_log(kNoOnlineValidatorsTag, kNoOnlineValidatorsInterval, [&](std::string_view suffix) {
    VLOG_WARN(kEngineLogTarget,
              "[NO ONLINE] Slot {} - No online validators (registered: {}). Will still attempt to vote if proposal "
              "available.{}",
              slot, registered, suffix);
  });
}

TowerCounterView tower_counter_view(const VornicTower& tower) {
  return {tower.counters.accepted_votes, tower.counters.reroots, tower.counters.lockout_migrations};
}

void warn_follower_vote_rejected(std::string_view reason, const TowerCounterView& counters) {
  util::throttled_log(kFollowerVoteRejectedTag, kFollowerVoteRejectedInterval, [&](std::string_view suffix) {
    VLOG_WARN(kEngineLogTarget,
              "[throttled] 🚫 [VORNIC] Follower vote rejected: {} | Stats: votes={}, resets={}, "
              "recoveries={}{}",
              reason, counters.votes, counters.resets, counters.recoveries, suffix);
  });
}

Result<Hash32> decode_hash32(const Result<Bytes>& decoded, HashRole role) {
  if (!decoded) return Err(decoded.error());
  const Bytes& bytes = *decoded;
  if (role == HashRole::block) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 5c: Block hash decoded, {} bytes", bytes.size());
  } else if (role == HashRole::parent) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 7c: Parent hash decoded, {} bytes", bytes.size());
  }
  if (bytes.size() < 32) return Err(fmt::format("hash decodes to {} bytes, expected 32", bytes.size()));
  Hash32 out{};
  std::copy_n(bytes.begin(), 32, out.begin());
  return out;
}

runtime::Task<std::uint64_t> get_finalized_slot(VornicBft& engine) {
  auto guard = co_await engine.finalized_slot.read();
  co_return *guard;
}

}  // namespace velta::vornic
