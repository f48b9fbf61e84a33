#pragma once
// Validator-set deltas from peers, and the two admission checks every record learned from a
// peer passes: the static validator list and the stake this node holds as authoritative (a
// peer's claimed stake is never taken over).
//
// A delta passes, in order: the epoch skew gate, decoding, an optional signature over the 49
// bytes key | stake (u64 LE) | online (1 byte) | JSON "epoch" (u64 LE) that must be valid when
// present, the static list, the stake rules, then under the write lock (500 ms) the epoch order
// check and the exclusion of the own record. The list is then edited, sorted, de-duplicated,
// re-totalled and published while the lock is held. Only a verified delta moves the set's
// epoch: no signature covers the delta epoch, so an unsigned one could otherwise push the
// directory version ahead until honest deltas and snapshots are dropped as stale.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/settings.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"
#include "validator/quic_validator_messages.hpp"

namespace velta::validator {

// No static list: true. A list: the key text decodes to 32 bytes that are on it.
bool is_configured_validator(std::string_view key_text, const StaticValidatorSet& static_set);
bool is_configured_validator(std::string_view key_text);

// Replaces the record's stake with the authoritative one (warn when the claim differs); false,
// the record unchanged, when the key has none.
bool check_gossip_stake_claim(ValidatorInfo& record, const std::function<std::uint64_t(std::string_view)>& authoritative);

struct DeltaApplyRules {
  consensus::EpochSkewLimits limits;
  // The slot manager's current slot; nothing without one.
  std::function<std::optional<std::uint64_t>()> current_slot;
  // consensus::stored_validator_total_stake (0: none).
  std::function<std::uint64_t(std::string_view)> authoritative_stake;
  // is_configured_validator.
  std::function<bool(std::string_view)> configured;
  ValidatorKey own_key{};
};

// epoch_skew_limits, the global slot manager, the stored stake, the static list and the node key.
DeltaApplyRules process_delta_apply_rules();

runtime::Task<void> apply_validator_delta(ValidatorSetManager& manager, std::string validator_json,
                                          std::uint64_t epoch, ValidatorDeltaOp op, const DeltaApplyRules& rules);
// On the process-wide manager with the process rules; nothing before the manager exists.
runtime::Task<void> apply_validator_delta(std::string validator_json, std::uint64_t epoch, ValidatorDeltaOp op);

// Fills the gossip dispatch's directory hooks: the Add of a validator record, the sighting of a
// key text and a received delta (JSON, epoch, operation byte; other bytes are dropped).
void wire_directory_gossip(std::function<runtime::Task<void>(std::string, std::uint64_t)>& add,
                           std::function<runtime::Task<void>(std::string)>& seen,
                           std::function<runtime::Task<void>(std::string, std::uint64_t, std::uint8_t)>& delta);

}  // namespace velta::validator
