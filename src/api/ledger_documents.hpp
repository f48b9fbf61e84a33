#pragma once
// The ledger network and ledger information documents: the node's place in the network (peer
// counts and details, resilience, consensus position) and its ledger summary (position,
// supply, peers, consensus parameters). Both read the API snapshot, the peer table and the
// fabric's pending total; neither takes the chain lock or reads the database. 503 with the
// state-unavailable reply and a warning while the snapshot is unavailable.
//
// Unsigned differences whose subtrahend is larger (a finalized slot above the current one,
// more active than total peers after a concurrent change) saturate at 0. The peer passes are
// separate and may disagree while peers come and go.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "network/peer_manager.hpp"

namespace velta::api {

// At least 10 bytes, the first 10 being "bootstrap_".
bool is_bootstrap_peer_id(std::string_view node_id);

// One entry of `peer_details` for a record, its last-seen age taken against `now`.
nlohmann::json peer_detail_entry(const network::PeerInfo& peer, network::PeerClock::time_point now);

// GET /ledger/network.
http::Response build_ledger_network_info(const NetworkReportSources& sources);
// GET /ledger/info.
http::Response build_ledger_info(const NetworkReportSources& sources);

http::Handler ledger_network_handler(NetworkReportSources sources);
http::Handler ledger_info_handler(NetworkReportSources sources);

}  // namespace velta::api
