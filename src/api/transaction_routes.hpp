#pragma once
// GET /transaction/{signature}: the confirmed-transaction record (by its key, else through
// transaction_index), then the slot of the block that carries it: the window (lock waited at
// most 250 ms), else the canonical walk down to VELTA_RPC_TX_SCAN_BLOCK_LIMIT blocks below
// the newest copied one. The status is always "confirmed"; finality is /api/chain_info's.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/query_sources.hpp"
#include "blockchain/block.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::api {

inline constexpr std::uint64_t kTxScanBlockLimitDefault = 2048;
inline constexpr std::uint64_t kTxScanBlockLimitMin = 64;
inline constexpr std::uint64_t kTxScanBlockLimitMax = 20000;

// VELTA_RPC_TX_SCAN_BLOCK_LIMIT read now: a decimal with an optional '+', clamped to
// 64..20000; 2048 when unset or unreadable.
std::uint64_t tx_scan_block_limit();

// The transaction stored under `key` in confirmed_transactions, nothing, or an error
// ("Confirmed transactions CF not found", the store's text, "Failed to deserialize
// transaction"). Blocks.
Result<std::optional<transaction::Transaction>> read_confirmed_transaction(const storage::Database& db,
                                                                           std::string_view key);

// Not a snapshot stub, and a transaction whose signature is `signature`, or whose tx_hash or
// canonical hash is `hash`.
bool block_contains_transaction(const blockchain::Block& block, std::string_view signature, std::string_view hash);

runtime::Task<http::Response> handle_get_transaction(std::string key, QuerySources sources,
                                                     runtime::Duration lock_timeout);

// Adds "GET /transaction/{signature}"; keeps a handler already given.
void add_transaction_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
