#pragma once
// The total supply (every balance of the accounts family added up) and the latest-slot
// file "{node data directory}/accounts/latest_slot.txt". All calls block.
#include <cstdint>
#include <string>

#include "account/append_vec.hpp"
#include "node/config.hpp"
#include "storage/store.hpp"
#include "util/u128.hpp"

namespace velta::account {

// Errors: "Column family 'accounts' not found"; the iterator's error; "Failed to
// deserialize AccountData from ACCOUNTS_CF" (with the decoder's error); "Total supply
// exceeds the 128-bit range" when the sum does not fit.
FileResult<u128> calculate_total_supply(const storage::Store& db);

std::string latest_slot_path(const node::NodeConfig& config);

// The highest of the "slot_{n}" directories beside the file and the file's own value (0 when
// neither), written back into the file without a line feed.
FileResult<std::uint64_t> read_latest_slot();
// Writes the slot and a line feed, creating the accounts directory when needed.
FileResult<void> write_latest_slot(std::uint64_t slot);

}  // namespace velta::account
