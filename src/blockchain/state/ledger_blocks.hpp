#pragma once
// The two block lookups the walk and the replay make on the stores, on the calling thread: by
// index in the ledger object's block store, and by hash in the main database.
#include <cstdint>
#include <optional>
#include <string_view>

#include "blockchain/block.hpp"
#include "storage/database.hpp"
#include "storage/ledger.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// The block stored under be8(index). Errors: "Block {} not found", "RocksDB error: {}", and
// the decoder's text.
Result<Block> get_ledger_block(const storage::DaridArozer& ledger, std::uint64_t index);

// The stored block whose hash is exactly `hash`, or nothing.
std::optional<Block> iterate_ledger_blocks(const storage::Database& db, std::string_view hash);

}  // namespace velta::blockchain
