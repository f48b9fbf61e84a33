#pragma once
// The chain summary routes: GET /api/chain_info, /blockchain/block_height, /blockchain/slot,
// /blockchain/supply, /blockchain/recent_blockhash and /recent_blocks (any further segments).
#include <map>
#include <string>

#include "api/query_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// /api/chain_info: the chain lock for at most `lock_timeout` (2 s), else the cached fallback.
// The finalized hash is reported only when the canonical walk from the tip proves it.
// The chain keeps no commit cursor of its own yet: the normal reply reports the newest block's
// slot there.
runtime::Task<http::Response> handle_chain_info(QuerySources sources, runtime::Duration lock_timeout);

http::Response handle_block_height(const QuerySources& sources);
http::Response handle_blockchain_slot(const QuerySources& sources);
http::Response handle_blockchain_supply(const QuerySources& sources);
runtime::Task<http::Response> handle_recent_blockhash(QuerySources sources);
runtime::Task<http::Response> handle_recent_blocks(std::map<std::string, std::string> query,
                                                   QuerySources sources, runtime::Duration lock_timeout);

// Adds the routes above by their route keys; keeps a handler already given.
void add_chain_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
