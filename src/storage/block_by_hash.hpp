#pragma once
// The asynchronous lookup of a block by hash over the main database.
//
// Order: BLOCK_CACHE; a missing mark younger than 2 s; the block-hash record of `indexes`
// (BLOCK_HASH_INDEX_PREFIX + hash -> key in `blocks`); then a walk over every `blocks`
// record, each value read as a stored block form (found blocks are cached), else a compact
// StoredBlock, else a JSON StoredBlock (those two are converted and not cached). A walk that
// ends without a match marks the hash missing; one that an iterator error cut short is
// logged and counted and marks nothing.
//
// Hashes come from peers and clients: anything but 64 lowercase hex digits is "not found"
// at once, without touching a cache or the database. Database work runs on the blocking pool.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::storage {

// 64 characters, each 0-9 or a-f.
bool is_block_hash_text(std::string_view hash);

runtime::Task<std::optional<blockchain::Block>> get_block_by_hash_async(std::shared_ptr<const Database> db,
                                                                        std::string hash);
// The same walk on the calling thread.
std::optional<blockchain::Block> find_block_by_hash(const Database& db, std::string_view hash);
// The ledger's name for the walk: `ledger` is the database holding the `blocks` records.
runtime::Task<std::optional<blockchain::Block>> iterate_ledger_blocks(std::shared_ptr<const Database> ledger,
                                                                      std::string hash);

// Walks of `blocks` that an iterator error cut short, since the process started.
std::uint64_t block_scan_errors();

}  // namespace velta::storage
