#pragma once
// Finding one transaction by the text a client holds (its signature or its hash) across the
// stores: confirmed_transactions, transaction_index, stored blocks, unconfirmed_transactions
// and the fabric's lanes (through a snapshot the caller supplies). Every lookup is total:
// storage errors, missing families and undecodable rows are a miss or a skipped row, and
// nothing is logged. All calls block (run them on the blocking pool from async code).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/store.hpp"
#include "transaction/transaction.hpp"

namespace velta::storage {

inline constexpr std::uint64_t kTxScanBlockLimitDefault = 2048;
inline constexpr std::uint64_t kTxScanBlockLimitMin = 64;
inline constexpr std::uint64_t kTxScanBlockLimitMax = 20000;
// Rows of unconfirmed_transactions the pending lookup reads at most.
inline constexpr std::size_t kPendingTxScanRows = 4096;
// Rows of transaction_index the address listing reads at most under each prefix.
inline constexpr std::size_t kAddressIndexRowsPerPrefix = 20000;

// VELTA_RPC_TX_SCAN_BLOCK_LIMIT read now: a decimal with an optional '+', clamped to
// 64..20000; 2048 when unset or unreadable (empty, a lone sign, "-5", an overflow).
std::uint64_t tx_scan_block_limit();

// Whether `tx` is the one `text` names: its signature, else its tx_hash, else its
// canonical hash (computed only when the first two differ).
bool transaction_matches(const transaction::Transaction& tx, std::string_view text);

// The compact transaction stored under `key` in the named family; nothing when the family,
// the key or a decodable value is missing, or the read fails.
std::optional<transaction::Transaction> read_stored_transaction(const Store& db, std::string_view family,
                                                                std::string_view key);

// confirmed_transactions under `text`; else the row transaction_index names for it; else
// the newest `scan_limit` rows of `blocks` (every row counts), searched block by block.
std::optional<transaction::Transaction> find_confirmed_transaction(const Store& db, std::string_view text,
                                                                   std::uint64_t scan_limit);
inline std::optional<transaction::Transaction> find_confirmed_transaction(const Store& db, std::string_view text) {
  return find_confirmed_transaction(db, text, tx_scan_block_limit());
}

// The fabric's queued transactions, lane by lane (empty function: no fabric yet).
using PendingSnapshot = std::function<std::vector<transaction::Transaction>()>;

// unconfirmed_transactions under `text`; else the first match in `fabric_pending` (taken
// only when reached); else the first match among the first 4096 rows of
// unconfirmed_transactions.
std::optional<transaction::Transaction> find_pending_transaction(const Store& db, std::string_view text,
                                                                 const PendingSnapshot& fabric_pending);

// The confirmed transactions transaction_index lists for `address` under "addr_{address}_"
// then "{address}_" (each value once; at most 20,000 rows read per prefix), newest first by
// the key's decimal suffix (the transaction's timestamp when that does not parse). Entries
// after `before` (none when it is not listed), up to `until` (exclusive), at most `limit`
// (0: none). Each entry: {"blockTime": null, "confirmationStatus": "finalized", "err": null,
// "memo": null, "signature": ..., "slot": last_valid_slot - 100, at least 0}. An empty
// address, or a missing family, gives an empty array.
nlohmann::json list_signatures_for_address(const Store& db, std::string_view address,
                                           std::optional<std::string_view> before,
                                           std::optional<std::string_view> until, std::size_t limit);

}  // namespace velta::storage
