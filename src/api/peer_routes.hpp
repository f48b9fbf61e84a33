#pragma once
// GET /api/peer_status (current slot, peer count, connected or isolated) and GET /peers/add
// (registers a peer by its socket address). /peers/add takes exactly one `peer` query
// parameter: peers_add_query_guard refuses the request before the handler otherwise.
#include <chrono>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// Wait for the chain's read lock before /api/peer_status falls back to the slot manager.
inline constexpr auto kPeerStatusChainWait = std::chrono::seconds(2);

runtime::Task<http::Response> handle_peer_status(const NetworkReportSources& sources);
http::Handler peer_status_handler(NetworkReportSources sources);

http::Response handle_add_peer(const NetworkReportSources& sources, const std::string& peer);
http::Handler add_peer_handler(NetworkReportSources sources);
// Refuses (400) a query without a `peer` parameter or with two.
http::Guard peers_add_query_guard();

}  // namespace velta::api
