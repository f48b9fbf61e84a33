#pragma once
// Small pieces the per-slot auto-vote leans on: the validator roster it logs before leader
// selection, two rate-limited notices, the 32-byte form of a decoded hash, and the reader of
// the engine's BFT finalized slot.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "genesis/validator_set.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::string_view kNoOnlineValidatorsTag = "vornic_no_online_validators";
inline constexpr auto kNoOnlineValidatorsInterval = std::chrono::seconds(30);
inline constexpr std::string_view kFollowerVoteRejectedTag = "vornic_follower_vote_rejected";
inline constexpr auto kFollowerVoteRejectedInterval = std::chrono::seconds(2);

struct RosterCounts {
  std::uint64_t quorum_online = 0;
  std::uint64_t staked_offline = 0;
  std::uint64_t zero_stake = 0;
  bool operator==(const RosterCounts&) const = default;
};

// One info line per validator (status, "(ME)" mark, reasons) and the summary line; returns the
// counters, which count whatever the log level.
RosterCounts log_validator_roster(std::uint64_t slot, std::span<const genesis::ValidatorInfo> validators,
                                  const Ed25519PublicKeyBytes& own_key);

// "[NO ONLINE] ..." at most once per 30 s process-wide.
void warn_no_online_validators(std::uint64_t slot, std::size_t registered);

struct TowerCounterView {
  std::uint64_t votes = 0;
  std::uint64_t resets = 0;
  std::uint64_t recoveries = 0;
};
// The tower's counters as rejection lines print them: accepted votes, re-roots, authorised
// lockout migrations.
TowerCounterView tower_counter_view(const VornicTower& tower);
// "[throttled] ... Follower vote rejected: ..." at most once per 2 s process-wide.
void warn_follower_vote_rejected(std::string_view reason, const TowerCounterView& counters);

// Which caller's debug line decode_hash32 writes.
enum class HashRole { block, parent, silent };

// The first 32 bytes of a decoded hash; an error passes through. Fewer than 32 bytes are an
// error too ("hash decodes to {} bytes, expected 32"), so callers fall back to the zero hash.
Result<Hash32> decode_hash32(const Result<Bytes>& decoded, HashRole role = HashRole::silent);

// The engine's BFT finalized slot (read lock, no time-out).
runtime::Task<std::uint64_t> get_finalized_slot(VornicBft& engine);

}  // namespace velta::vornic
