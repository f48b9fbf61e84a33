#pragma once
// The two block lookups the walk and the replay make on the stores: by index in the ledger
// object's `blocks` family, and by hash in the main database.
//
// STAND-IN until the ledger object's own block store lands: get_ledger_block reads the
// ledger database's `blocks` family directly; iterate_ledger_blocks answers through the
// main database's hash lookup.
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
