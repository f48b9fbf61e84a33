#pragma once
// GET /transaction/{signature}: the record storage::find_confirmed_transaction finds, then
// the slot of the block that carries it: the window (lock waited at most 250 ms), else the
// canonical walk down to VELTA_RPC_TX_SCAN_BLOCK_LIMIT blocks below the newest copied one.
// The status is always "confirmed"; finality is /api/chain_info's.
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

// Not a snapshot stub, and a transaction whose signature is `signature`, or whose tx_hash or
// canonical hash is `hash`.
bool block_contains_transaction(const blockchain::Block& block, std::string_view signature, std::string_view hash);

runtime::Task<http::Response> handle_get_transaction(std::string key, QuerySources sources,
                                                     runtime::Duration lock_timeout);

// Adds "GET /transaction/{signature}"; keeps a handler already given.
void add_transaction_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
