#pragma once
// The indexer routes: GET /indexer/search, /indexer/tx/{hash}, /indexer/account/{address},
// /indexer/top_accounts and /indexer/stats. Before the indexer is installed each answers 503
// {"error":"Indexer not initialized"}. The indexer's locks block, so every query runs on the
// blocking pool; an index-wide search also takes a whole-store scan permit.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/store/address_indexer.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

using IndexerSource = std::function<std::shared_ptr<blockchain::AddressIndexer>()>;

inline constexpr std::size_t kIndexerTopAccounts = 100;

// The search query: the known keys at most once each, numbers as decimal digits with an
// optional leading '+' (amounts up to 2^128-1, the rest up to 2^64-1); other keys ignored.
// Nothing when it does not decode.
std::optional<blockchain::IndexSearchQuery> decode_indexer_search_query(std::string_view query);

runtime::Task<http::Response> handle_indexer_search(IndexerSource indexer, blockchain::IndexSearchQuery query);
runtime::Task<http::Response> handle_indexer_transaction(IndexerSource indexer, std::string hash);
runtime::Task<http::Response> handle_indexer_account(IndexerSource indexer, std::string address);
runtime::Task<http::Response> handle_indexer_top_accounts(IndexerSource indexer);
runtime::Task<http::Response> handle_indexer_stats(IndexerSource indexer);

// Adds the five routes; keeps a handler already given.
void add_indexer_route_handlers(std::map<std::string, http::Handler>& handlers, IndexerSource indexer);

// The search route's query check (an undecodable query is refused as a bad request).
http::Guard indexer_search_query_guard();

}  // namespace velta::api
