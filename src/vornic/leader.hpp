#pragma once
// Slot leader selection: the one rule every part of the node asks who leads a slot.
//
// The ways of choosing, tried in order: the published schedule (from
// VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT on); a lone eligible validator; strict
// alternation between two; for three or more a round robin over windows of
// VELTA_RR_SLOTS_PER_LEADER slots or, from VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT on, a
// stake-weighted draw per window. Eligible validators have a non-zero stake of at least the
// minimum validator stake and are ordered by their 32 key bytes (stable). Settings are read
// at every call.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "genesis/genesis_records.hpp"

namespace velta::vornic {

inline constexpr std::string_view kLeaderLogTarget = "velta_blockchain::vornic";
inline constexpr std::uint64_t kDefaultRrSlotsPerLeader = 12;
// A slot more than this far below the slot manager's slot is refused under the lag guard.
inline constexpr std::uint64_t kLeaderLagGuardSlots = 1000;

using LeaderKey = std::array<std::uint8_t, 32>;

enum class LeaderSelectionMode : std::uint8_t {
  PublishedSchedule = 0,
  Single = 1,
  TwoValidator = 2,
  StakeWeighted = 3,
  RoundRobin = 4,
};
// "PublishedSchedule", "Single", "2-Validator Deterministic", "VRF Multi-Validator", "RoundRobin".
std::string_view leader_mode_text(LeaderSelectionMode mode);

struct LeaderDecision {
  std::optional<LeaderKey> leader;
  std::optional<std::uint64_t> leader_index;  // in the eligible list
  std::optional<std::uint64_t> self_index;    // in the eligible list
  std::uint64_t slot = 0;
  std::uint64_t eligible_count = 0;
  std::uint64_t total_count = 0;
  bool is_self = false;
  LeaderSelectionMode mode = LeaderSelectionMode::StakeWeighted;
};

// One eligible validator: key and stake.
struct EligibleValidator {
  LeaderKey key{};
  std::uint64_t stake = 0;
};
// The eligible validators in key order.
std::vector<EligibleValidator> eligible_validators(std::span<const genesis::ValidatorInfo> validators);

// VELTA_RR_SLOTS_PER_LEADER; 12 when unset, unparsable or 0.
std::uint64_t rr_slots_per_leader();
// VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT; 0 (never) when unset or unparsable.
std::uint64_t stake_weighted_leader_from_slot();

// The draw of window `window` over the ordered list: BLAKE3(tag || window LE) read as a
// little-endian u64, taken modulo the 128-bit stake sum, then walked through the running sum.
// Empty list: 0; zero stake sum: window mod n.
std::uint64_t stake_weighted_pick(std::uint64_t window, std::span<const EligibleValidator> eligible);
// The position the draw gives for residue `r` (below the stake sum); n - 1 when the walk ends.
std::uint64_t stake_weighted_position(unsigned __int128 r, std::span<const EligibleValidator> eligible);

// The slot manager's current slot for the rotation guard; nothing while no slot manager is
// installed. The slot clock's process-wide manager by default; tests install their own, and
// nullptr restores the default.
using LeaderSlotManagerReader = std::optional<std::uint64_t> (*)();
void set_leader_slot_manager_reader(LeaderSlotManagerReader reader);

// The decision for `slot`. Never fails: a decision without a leader is a result.
LeaderDecision select_leader_for_slot(std::uint64_t slot, std::span<const genesis::ValidatorInfo> validators,
                                      const LeaderKey& own_key);
// The same leader without logs, rotation guard, stability tracking or counters; any failure of
// the published path gives nothing.
std::optional<LeaderKey> expected_leader_for_slot(std::uint64_t slot,
                                                  std::span<const genesis::ValidatorInfo> validators);

// Empties the validator-set stability map (tests).
void reset_validator_set_stability();
// Entries of the stability map.
std::size_t validator_set_stability_size();

}  // namespace velta::vornic
