#pragma once
// Validator-set messages from peers (snapshots, legacy syncs, deltas, announcements) merged
// into the shared validator set. Peers never bring their own stake: every incoming record
// takes the validator's authoritative stake before it is merged. The static-only policy,
// the genesis stakes and the consensus minimum hold over anything a peer sends; liveness
// comes only from this node's own observation.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::validator {

struct ValidatorMessageRules {
  // validator_allowed_by_policy.
  std::function<bool(std::string_view)> allowed;
  // The stake this node holds for the validator (the stakes family, then genesis, then the
  // configuration), 0 when none.
  std::function<std::uint64_t(std::string_view)> authoritative_stake;
  // canonicalize_genesis_stake.
  std::function<void(ValidatorInfo&, std::string_view)> canonicalize;
  // The consensus minimum stake.
  std::function<std::uint64_t()> min_stake;
  // Starts the database follow-up of an accepted announcement (identifier, stake).
  std::function<void(std::string, std::uint64_t)> spawn_persist;
};

// The node's: validator_allowed_by_policy, consensus::stored_validator_total_stake,
// canonicalize_genesis_stake and the process minimum; spawn_persist stays empty.
ValidatorMessageRules process_validator_message_rules();

// Sum of the stakes that reach the minimum.
std::uint64_t sum_stake_at_or_above_threshold(const std::vector<ValidatorInfo>& validators, std::uint64_t min_stake);

// Texts of one merge path: the drop lines of incoming and of local records, and the tag.
struct MergePath {
  std::string_view drop_incoming;
  std::string_view drop_local;
  std::string_view tag;
};
inline constexpr MergePath kSnapshotMerge{"[STATIC VALIDATORS] Dropping snapshot validator {}",
                                          "[STATIC VALIDATORS] Dropping cached snapshot validator {}", "SNAPSHOT-Uni"};
inline constexpr MergePath kSyncMerge{"[STATIC VALIDATORS] Dropping sync validator {}",
                                      "[STATIC VALIDATORS] Dropping cached sync validator {}", "SYNC-Uni"};

// The union of both sides minus what the policy refuses, sorted by key: stakes and slash
// counts never fall, a local signing key survives, liveness stays local.
void merge_validator_set(ValidatorSet& set, std::vector<ValidatorInfo> incoming, const ValidatorMessageRules& rules,
                         const MergePath& path);

enum class ValidatorDeltaOp : std::uint8_t { Add = 0, Remove = 1, Update = 2 };

// Each takes the set's write lock for its change.
runtime::Task<void> handle_validator_set_snapshot(SetLock& set, const ValidatorMessageRules& rules,
                                                  std::string peer, std::string validators_json,
                                                  std::uint64_t total_stake, std::uint64_t epoch);
runtime::Task<void> handle_validator_set_sync(SetLock& set, const ValidatorMessageRules& rules,
                                              std::string validator_set);
runtime::Task<void> handle_validator_set_delta(SetLock& set, const ValidatorMessageRules& rules,
                                               std::string validator_json, ValidatorDeltaOp op, std::uint64_t epoch);
// What a validator's own signed record leads to besides the checks.
struct ValidatorRecordServices {
  // apply_validator_delta on the engine with (validator JSON, Add, epoch); empty without an engine.
  std::function<runtime::Task<void>(std::string, std::uint64_t)> apply_delta;
  std::function<runtime::Task<Status>(std::string)> ensure_registered;
  std::function<runtime::Task<Status>(std::string, std::uint64_t)> override_stake;
};

// The 57 signed bytes: key (32), stake (8, little-endian), online (1), timestamp_ms (8,
// little-endian), epoch (8, little-endian).
std::array<std::uint8_t, 57> validator_record_message(const ValidatorKey& key, std::uint64_t stake, bool online,
                                                      std::uint64_t timestamp_ms, std::uint64_t epoch);

// A record from its validator: the signature is checked, the stake handed on and persisted is
// the authoritative one, never the signed one. The shared set is not touched.
runtime::Task<void> handle_validator_record(const ValidatorMessageRules& rules, const ValidatorRecordServices& services,
                                            std::string pubkey_b58, std::uint64_t stake, bool online,
                                            std::uint64_t timestamp_ms, std::uint64_t epoch,
                                            std::string signature_b58);

runtime::Task<void> handle_validator_announcement(SetLock& set, const ValidatorMessageRules& rules,
                                                  std::string validator_id, std::uint64_t stake, std::string status);

}  // namespace velta::validator
