#pragma once
// Reads of `blocks` by slot and by key over any store that keeps blocks under their 8-byte
// big-endian index (the main database and the ledger database alike). Calls block; run them
// on the blocking pool from async code.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"

namespace velta::storage {

// Stored blocks with start_slot <= slot < end_slot, snapshot stubs and undecodable entries
// skipped, at most `limit`, sorted by slot (equal slots in key order). The walk stops at the
// first other block whose slot is at or above `end_slot`. Slots rise with the index, so the
// walk begins at a seek near the first wanted block instead of the lowest key. An empty list
// when `blocks` is missing.
std::vector<blockchain::Block> read_ledger_blocks_by_slot(const Store& db, std::uint64_t start_slot,
                                                          std::uint64_t end_slot, std::size_t limit);

// The block stored under be8(index). Errors: "CF 'blocks' missing", "RocksDB error: {}",
// "Block {} not found", the decoder's text.
Result<blockchain::Block, blockchain::BlockchainError> read_stored_block(const Store& db, std::uint64_t index);

}  // namespace velta::storage
