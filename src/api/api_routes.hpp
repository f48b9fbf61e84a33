#pragma once
// The handlers of the API core, by the route keys of the node route tree
// (network::NodeRouteInputs::handlers).
#include <map>
#include <string>

#include "api/block_documents.hpp"
#include "api/query_sources.hpp"
#include "api/report_sources.hpp"
#include "api/status_sources.hpp"
#include "http/routes.hpp"
#include "tx_fabric/submit_reply.hpp"

namespace velta::api {

struct ApiRouteInputs {
  StatusSources sources = StatusSources::process();
  // Single-transaction admission; empty: submissions are answered 503.
  tx_fabric::SubmitTransactionHandler submit;
  // The block, account and transaction query routes.
  QuerySources queries = QuerySources::process();
  // The peer, sync and network reports; "GET /api/sync_status" is added only with a sync check.
  NetworkReportSources reports = NetworkReportSources::process();
  // The newest stored block, for /block/latest and /latest-block.
  LatestBlockRead latest_block = process_latest_block_read();
};

// Adds "POST /transactions/submit", "GET /version", "GET /ledger/slots", "GET /lumet/stats",
// "ANY /slot", "GET /health" and "GET /api/health", "GET /status" and "GET /blockchain/status",
// "GET /api/status", the block, chain, account and transaction query routes, the chain
// information and block documents, the peer, sync and network reports, the ledger network and
// information documents, and the token and multisignature routes; keeps a handler already given.
void add_api_route_handlers(std::map<std::string, http::Handler>& handlers, ApiRouteInputs inputs);

// The guards these handlers need beyond their route's own, by route key.
std::map<std::string, http::Guard> api_route_guards();

}  // namespace velta::api
