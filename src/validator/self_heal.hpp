#pragma once
// Refresh stages around the node's own entry and the remote zero-stake validators: self-heal
// (a validator runtime puts its own entry into the candidates with the stake it is entitled
// to), auto-stake promotion (a devnet switch that gives online remote validators a floor
// stake) and self-online (the own entry counts as online).
//
//   default  "auto_staked:{key text}"  "1": the validator got its stake by promotion
//
// Promoted stakes go through guard_stake_override into the stored stake totals, so they stay
// authoritative after the switch is turned off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"
#include "validator/self_record.hpp"

namespace velta::validator {

// Self-heal; `validator_runtime` false skips it (logged).
runtime::Task<void> self_heal_stage(ValidatorSetManager& manager, std::vector<ValidatorInfo>& candidates,
                                    std::string_view self_key_text, bool validator_runtime);

// Marks the first own entry online, or warns that there is none.
void self_online_stage(std::vector<ValidatorInfo>& candidates, std::string_view self_key_text);

inline constexpr std::uint64_t kAutoStakeFloorThreshold = 100'000;
inline constexpr std::uint64_t kDefaultAutoStakeFloor = 50'000;
inline constexpr std::uint64_t kDefaultAutoStakeMinSeenSecs = 30;

// AUTO_REMOTE_STAKE_ENABLED: exactly "1" or "true" in any case.
bool auto_stake_enabled();
// AUTO_REMOTE_FLOOR_STAKE raised to the threshold (logged when raised).
std::uint64_t auto_stake_floor();
// AUTO_REMOTE_MIN_SEEN_SECS (default 30).
std::uint64_t auto_stake_min_seen_secs();

// Auto-stake promotion; skipped when the switch is off or `validator_runtime` is false.
// `node_id` and `send` carry the unsigned immediate deltas.
runtime::Task<void> auto_stake_stage(ValidatorSetManager& manager, std::vector<ValidatorInfo>& candidates,
                                     std::string_view self_key_text, bool validator_runtime,
                                     const std::string& node_id, const GossipSend& send);

// Logged once at start when the switch is on: promoted stakes outlive it.
void warn_if_auto_stake_enabled();

}  // namespace velta::validator
