#pragma once
// Small records written beside a committed block: the accounts-commit marker, the state delta
// with its retention window and the deployed contracts (all added to the caller's batch), and
// the last slot each validator was seen active (a direct put).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/contract_record.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {

// VELTA_STATE_DELTA_RETENTION_BLOCKS: unsigned digits with an optional "+", untrimmed; 4096
// when unset or invalid; at least 512. Read at every call.
std::uint64_t state_delta_retention_blocks();

// Puts the delta under be8(height) in state_deltas and deletes be8(height - retention) when
// height >= retention. Error: "missing state_deltas column family".
Status write_state_delta(const Store& db, WriteBatch& batch, std::uint64_t height, ByteView delta);

// meta_cf "accounts_committed_slot" (be8), "accounts_committed_index" (be8) and
// "accounts_committed_hash" (the hash), in that order; nothing without meta_cf.
void write_commit_marker(WriteBatch& batch, const Store& db, std::uint64_t slot, std::uint64_t index,
                         std::string_view hash);
inline void write_accounts_commit_marker(WriteBatch& batch, const Store& db, std::uint64_t slot, std::uint64_t index,
                                         std::string_view hash) {
  write_commit_marker(batch, db, slot, index, hash);
}

// Each compact Contract under its address in `contracts`. Nothing for an empty list. Errors:
// "CF 'contracts' not found"; "Failed to serialize contract {}: {}" (earlier puts stay).
Status stage_contract_records(const Store& db, WriteBatch& batch, std::span<const contract::Contract> contracts);
inline Status write_contract_records(const Store& db, WriteBatch& batch, std::span<const contract::Contract> contracts) {
  return stage_contract_records(db, batch, contracts);
}
inline Status persist_deployed_contracts(const Store& db, WriteBatch& batch,
                                         std::span<const contract::Contract> contracts) {
  return stage_contract_records(db, batch, contracts);
}

// meta_cf key of a validator's activity slot: "val_activity:" and the 32 key bytes.
std::string validator_activity_key(const std::array<std::uint8_t, 32>& validator);

// Raises the validator's last active slot (in memory) and, when it rose and `db` is given,
// puts le8(slot) under validator_activity_key into meta_cf at once. A key that is not base58
// of 32 bytes is ignored. Blocking: call it on the blocking pool.
void record_validator_activity(std::string_view validator_pubkey, std::uint64_t slot, Store* db);
// The validator's last recorded active slot, or none.
std::optional<std::uint64_t> validator_activity_slot(const std::array<std::uint8_t, 32>& validator);
// The highest activity slot recorded for any validator.
std::uint64_t highest_validator_activity_slot();

}  // namespace velta::storage
