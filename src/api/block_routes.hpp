#pragma once
// The block routes: GET /block/{slot}, /api/blocks_by_height, /api/blocks_by_slot,
// /api/block_by_hash and /api/blocks, and the block reply forms they share.
//
// /block/{slot} answers from the snapshot's recent summaries, then the window if its lock is
// free at once, then the main database. The range routes (by height, by slot, /api/blocks)
// take a block-serve permit first and write blocks in the typed form; the block they serve
// is always on the canonical walk back from the local tip (except /api/blocks, which copies
// the window). A key read of /block/{slot} answers a block only when its slot is the one
// asked for.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/query_sources.hpp"
#include "blockchain/block.hpp"
#include "blockchain/block_predicates.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// Not a snapshot stub, and a transaction, a non-zero tx_root, a state root, a poh or a
// signature.
inline bool is_body_materialized(const blockchain::Block& block) { return blockchain::is_materialized(block); }

// The summary reply of a snapshot summary or a block (difficulty and size 0, validator =
// leader_pubkey).
nlohmann::json block_summary_reply(const ApiBlockSummary& summary);
nlohmann::json block_summary_reply(const blockchain::Block& block);
// The full reply of a stored block: its value tree without vrf_proof, validator =
// leader_pubkey.
nlohmann::json block_full_reply(const blockchain::Block& block);
// A temporal anchor as a value tree (null when absent).
nlohmann::json temporal_anchor_reply_value(const std::optional<blockchain::TemporalAnchor>& anchor);

runtime::Task<http::Response> handle_get_block(std::uint64_t slot, QuerySources sources);

using QueryMap = std::map<std::string, std::string>;
runtime::Task<http::Response> handle_blocks_by_height(QueryMap query, std::string remote_ip,
                                                      QuerySources sources, runtime::Duration lock_timeout);
runtime::Task<http::Response> serve_blocks_by_slot(QueryMap query, std::string remote_ip,
                                                   QuerySources sources, runtime::Duration lock_timeout);
runtime::Task<http::Response> handle_block_by_hash(QueryMap query, QuerySources sources);
runtime::Task<http::Response> blocks_range_handler(QueryMap query, std::string remote_ip,
                                                   QuerySources sources, runtime::Duration lock_timeout);

// Adds "GET /block/{slot}", "GET /api/blocks_by_height", "GET /api/blocks_by_slot",
// "GET /api/block_by_hash" and "GET /api/blocks"; keeps a handler already given.
void add_block_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
