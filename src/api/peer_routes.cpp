#include "api/peer_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr const char* kNetInitLogTarget = "velta_blockchain::network::net_init";
constexpr std::int32_t kAddedPeerScore = 50;

// The values of `peer` in the form-decoded query.
std::vector<std::string> add_peer_values(std::string_view query) {
  std::vector<std::string> values;
  for (auto& [key, value] : decode_form_pairs(query)) {
    if (key == "peer") values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

runtime::Task<http::Response> handle_peer_status(const NetworkReportSources& sources) {
  auto manager = sources.status.peer_manager ? sources.status.peer_manager() : nullptr;
  const std::uint64_t peer_count = manager ? peer_table_count(*manager) : 0;
  std::optional<std::uint64_t> slot;
  const ChainSources& chain_sources = sources.status.chain;
  if (auto chain = chain_sources.chain ? chain_sources.chain() : nullptr) {
    if (auto guard = co_await chain->try_read_for(kPeerStatusChainWait)) slot = (*guard)->current_slot;
  }
  if (!slot) {
    VLOG_WARN(kApiLogTarget, "[/api/peer_status] Blockchain read lock timed out, using cached slot");
    slot = chain_sources.runtime_slot ? chain_sources.runtime_slot().value_or(0) : 0;
  }
  co_return json_reply(
      json{{"current_slot", *slot}, {"peer_count", peer_count}, {"status", peer_count >= 1 ? "connected" : "isolated"}});
}

http::Handler peer_status_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return co_await handle_peer_status(sources);
  };
}

http::Response handle_add_peer(const NetworkReportSources& sources, const std::string& peer) {
  VLOG_TRACE(kNetInitLogTarget, "Acquiring PeerManager for UDP peer registration");
  auto addr = network::parse_socket_addr(peer);
  if (!addr) {
    return json_reply(
        json{{"message", fmt::format("Invalid peer address {}: {}", peer, addr.error())}, {"status", "error"}});
  }
  auto manager = sources.status.peer_manager ? sources.status.peer_manager() : nullptr;
  if (!manager) return json_reply(json{{"message", "Peer registry not ready"}, {"status", "error"}});
  // The bound is read before the insert: concurrent adds may pass it by a few records.
  if (!manager->peers().contains(peer) && peer_table_count(*manager) >= network::kMaxPeers) {
    return json_reply(json{{"message", "Peer table full"}, {"status", "error"}});
  }
  network::PeerInfo record = network::PeerInfo::with_addresses(peer, *addr, *addr, manager->now());
  record.gossip_state = network::GossipPeerState{*addr};
  record.advertised_quic_port = addr->port;
  record.score.store(kAddedPeerScore);
  manager->peers().try_insert(peer, std::move(record));
  return json_reply(json{{"message", "Peer added via API"}, {"peer_id", peer}, {"status", "ok"}});
}

http::Handler add_peer_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request& request,
                                        const http::PathParams&) -> runtime::Task<http::Response> {
    // The guard let through exactly one `peer`.
    auto values = add_peer_values(request.query);
    co_return handle_add_peer(sources, values.empty() ? std::string() : values.front());
  };
}

http::Guard peers_add_query_guard() {
  return http::Guard{http::GuardStage::before_body, [](const http::Request& request) -> std::optional<http::Rejection> {
                       const auto values = add_peer_values(request.query);
                       if (values.size() == 1) return std::nullopt;
                       return http::Rejection{http::RejectionKind::bad_request,
                                              values.empty() ? "Invalid query string: missing field `peer`"
                                                             : "Invalid query string: duplicate field `peer`",
                                              {}};
                     }};
}

}  // namespace velta::api
