#pragma once
// The peer statistics document of GET /network/peers and GET /peers: 503 "initializing" before
// the gossip network exists; the peer snapshot cache's figures once it has been built; figures
// read live from the peer table otherwise. `peer_manager_source` names where they came from.
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "network/peer_manager.hpp"
#include "runtime/task.hpp"

namespace velta::api {

runtime::Task<http::Response> build_peer_statistics(const NetworkReportSources& sources);
http::Handler peer_statistics_handler(NetworkReportSources sources);

// One peer of the live document: `transport` holds the ids the QUIC transport has a
// connection for.
nlohmann::json live_peer_entry(const std::string& id, const network::PeerInfo& peer,
                               const std::set<std::string>& transport, network::PeerClock::time_point now);

}  // namespace velta::api
