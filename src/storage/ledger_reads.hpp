#pragma once
// Point reads where every failure means "absent": the accounts-committed slot, the latest
// block hash in metadata, raw values, and the decoder of stored account values. They never
// write or log.
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_data.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace velta::storage {

// meta_cf "accounts_committed_slot" as exactly 8 bytes big-endian; else none.
std::optional<std::uint64_t> read_accounts_committed_slot(const Database& db);
// meta_cf "latest_block_hash" as text; empty when the family or key is missing or the read
// fails; an error only when the stored bytes are not UTF-8.
Result<std::string> read_meta_latest_block_hash(const Database& db);
// A stored account value: 16-byte little-endian balance, then the optional byte string;
// none for no value, fewer than 16 bytes or a bad optional field; later bytes ignored.
std::optional<account::AccountData> decode_account_value(const std::optional<Bytes>& value);
// The stored bytes, or none for no family, no key or a read error.
std::optional<Bytes> read_cf_value(ColumnFamily cf, const Database& db, BytesRef key);
// "Column family 'accounts' not found".
std::string accounts_cf_not_found_error();

}  // namespace velta::storage
