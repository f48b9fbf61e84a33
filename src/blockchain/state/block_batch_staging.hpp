#pragma once
// Staging a block's durable effects into a write batch of the main database: the serialized
// state delta (with its retention) and the deployed contract records.
#include <cstdint>
#include <vector>

#include "contract/contract_record.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t DEFAULT_STATE_DELTA_RETENTION_BLOCKS = 4'096;
inline constexpr std::uint64_t MIN_STATE_DELTA_RETENTION_BLOCKS = 512;

// VELTA_STATE_DELTA_RETENTION_BLOCKS: unsigned decimal with one optional "+"; unset, empty or
// not a number gives 4096; 512 or less gives 512.
std::uint64_t state_delta_retention_blocks();

// Puts `delta` under be8(index) in state_deltas and, when index >= R, deletes be8(index - R).
// Error: "missing state_deltas column family".
Status stage_state_delta(const storage::Store& db, storage::WriteBatch& batch, std::uint64_t index, ByteView delta);

// Puts each record's compact encoding under its address in `contracts`; an empty list does
// nothing. Errors: "CF 'contracts' not found", "Failed to serialize contract {}: {}".
Status stage_contract_records(const storage::Store& db, storage::WriteBatch& batch,
                              const std::vector<contract::Contract>& records);

}  // namespace velta::blockchain
