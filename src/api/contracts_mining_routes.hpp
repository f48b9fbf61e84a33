#pragma once
// GET /contracts: the addresses of the deployed contracts (the keys of the main database's
// `contracts` family that are valid UTF-8, in key order), read on the blocking pool behind the
// whole-store scan permits. GET /mining_status and /mining: the current slot, the latest block
// in its value-tree form (null without one) and the fabric's pending total, under the chain's
// read lock. Any further path segments are accepted.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/block_documents.hpp"
#include "api/query_sources.hpp"
#include "blockchain/block.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// The contract addresses of `db` (blocking).
std::vector<std::string> list_contract_addresses(const storage::Database& db);
runtime::Task<http::Response> handle_contracts(QuerySources sources);

// The block's 19 keys as a value tree (amounts with all their digits).
nlohmann::json block_value_tree(const blockchain::Block& block);
runtime::Task<http::Response> handle_mining_status(QuerySources sources, LatestBlockRead latest,
                                                   std::function<std::uint64_t()> pending);

// Adds "GET /contracts", "GET /mining_status" and "GET /mining"; keeps a handler already given.
void add_contracts_mining_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources,
                                   LatestBlockRead latest, std::function<std::uint64_t()> pending);

}  // namespace velta::api
