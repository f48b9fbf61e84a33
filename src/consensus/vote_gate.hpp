#pragma once
// May this runtime vote right now? The vote gate and the small guards of the vote paths.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "node/config.hpp"

namespace velta::storage {
class Database;
}

namespace velta::consensus {

inline constexpr std::uint64_t kVoteGateMaxBlocksBehindDefault = 64;
inline constexpr const char* kVoteGateMaxBlocksBehindVar = "VELTA_VOTE_GATE_MAX_BLOCKS_BEHIND";

// The role the node runs in: the resolved role (node::resolve_node_type), except that a validator with consensus on
// whose voting the operator switched off (vornic::voting_disabled) runs as
// "rpc_validator_observer".
std::string effective_node_type(const node::NodeConfig& config);

// The stake recorded for `node_id`: the stakes family's "val_total:" value of exactly 8 bytes
// (little-endian), else the genesis stake table, else the configured validator_discovery
// validators, else bootstrap_validators. The first found counts only when it reaches
// `min_stake`; otherwise, and when none is found, 0. `db` may be null.
std::uint64_t stored_validator_total_stake(const storage::Database* db, const node::NodeConfig& config,
                                           std::string_view node_id, std::uint64_t min_stake);
// Over GLOBAL_DATABASE, the loaded configuration and the process-wide minimum.
std::uint64_t stored_validator_total_stake(std::string_view node_id);

// This node's registered stake (looked up by node::get_node_id), 0 below the minimum.
std::uint64_t own_registered_stake();

// What the gate reads besides the environment; each is asked only when the gate reaches it.
struct VoteGateSources {
  std::function<const node::NodeConfig&()> config;
  std::function<bool()> recovery_mode;
  std::function<bool()> account_state_untrusted;
  std::function<std::uint64_t()> blocks_behind;
  std::function<bool()> catch_up_owns_live_slots;
  std::function<bool()> sync_lease_active;
  std::function<std::uint64_t()> own_stake;
};
// The process's sources: the loaded configuration, VELTA_RECOVERY_MODE (read once), the
// account-state trust mark, the sync state and own_registered_stake.
VoteGateSources process_vote_gate_sources();

// Closed at the first failing test: the effective node type is "validator"; voting is not
// disabled by the operator; disable_consensus is off; recovery mode is off; account state is
// trusted; catch-up does not own the live slots; not more than VELTA_VOTE_GATE_MAX_BLOCKS_BEHIND
// (default 64) blocks behind while a sync lease is held; own registered stake is not 0.
bool vote_gate_open(const VoteGateSources& sources);
bool vote_gate_open();

// The validator's stake is non-zero and at least the minimum validator stake.
template <class ValidatorEntry>
bool meets_min_validator_stake(const ValidatorEntry& entry);
bool meets_min_validator_stake(std::uint64_t stake);
template <class ValidatorEntry>
bool meets_min_validator_stake(const ValidatorEntry& entry) {
  return meets_min_validator_stake(entry.stake);
}

// One full-body request per block hash every 5 seconds, process-wide: true (and the time
// recorded) when the key has no grant younger than 5 seconds.
bool full_block_request_due(std::string_view key);

// Lets one caller per 5 seconds log a warning instead of a debug line. Lock-free.
class SlotBroadcastWarnGate {
 public:
  bool due();

 private:
  std::atomic<std::uint64_t> stamp_{0};
};
bool slot_broadcast_warn_due();

}  // namespace velta::consensus
