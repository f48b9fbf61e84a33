#include "api/peer_statistics.hpp"

#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "network/quic_transport.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json stats_text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json snapshot_peer_document(const PeerSnapshotView& snap) {
  json peers = json::array();
  for (const auto& e : snap.entries) {
    peers.push_back(json{{"address", e.address},
                         {"connected", e.connected},
                         {"connection_details",
                          json{{"has_gossip_state", e.has_gossip_state},
                               {"has_quic_state", e.has_quic_state},
                               {"last_seen_seconds", e.last_seen_secs},
                               {"quic_addr", stats_text_or_null(e.quic)},
                               {"transport_active", e.has_quic_connection},
                               {"udp_addr", stats_text_or_null(e.udp)}}},
                         {"id", e.id},
                         {"last_known_block_height", e.best_block_index},
                         {"score", e.score}});
  }
  const bool any = snap.total != 0;
  return json{{"connected_peers", snap.connected},
              {"network_diagnostics",
               json{{"message", any ? "peer snapshot refreshed" : "peer snapshot empty"},
                    {"peer_manager_source", "snapshot-cache"},
                    {"timestamp", snap.built_at_secs}}},
              {"peers", std::move(peers)},
              {"status", any ? "ok" : "bootstrapping"},
              {"total_peers", snap.total}};
}

// The ids the linked QUIC transport holds a connection for; empty without one.
runtime::Task<std::set<std::string>> transport_peer_ids(network::PeerManager& manager) {
  std::set<std::string> ids;
  auto transport = manager.linked_transport();
  if (!transport) co_return ids;
  auto table = co_await transport->active_connections.read();
  for (const auto& [id, connection] : *table) ids.insert(id);
  co_return ids;
}

}  // namespace

json live_peer_entry(const std::string& id, const network::PeerInfo& peer, const std::set<std::string>& transport,
                     network::PeerClock::time_point now) {
  const bool transport_active = transport.count(id) != 0;
  std::string address = peer.quic_state     ? peer.quic_state->addr.to_string()
                        : peer.gossip_state ? peer.gossip_state->addr.to_string()
                                            : std::string("unknown");
  return json{{"address", std::move(address)},
              {"connected", peer.is_connected(now) || transport_active},
              {"connection_details",
               json{{"has_gossip_state", peer.gossip_state.has_value()},
                    {"has_quic_state", peer.quic_state.has_value()},
                    {"last_seen_seconds", peer_seen_secs(peer, now)},
                    {"quic_addr", stats_text_or_null(peer_addr_text(peer.quic_addr))},
                    {"transport_active", transport_active},
                    {"udp_addr", stats_text_or_null(peer_addr_text(peer.udp_addr))}}},
              {"id", id},
              {"last_known_block_height", peer.best_block_index.load()},
              {"score", peer.score.load()}};
}

runtime::Task<http::Response> build_peer_statistics(const NetworkReportSources& sources) {
  const std::int64_t now_secs = sources.status.now_secs ? sources.status.now_secs() : 0;
  auto manager = sources.status.peer_manager ? sources.status.peer_manager() : nullptr;
  if (!manager) {
    VLOG_WARN(kApiLogTarget, "/peers requested before gossip network initialized");
    co_return json_reply(json{{"connected_peers", 0},
                              {"network_diagnostics",
                               json{{"message", "gossip network not ready"},
                                    {"peer_manager_source", "uninitialized"},
                                    {"timestamp", now_secs}}},
                              {"peers", json::array()},
                              {"status", "initializing"},
                              {"total_peers", 0}},
                         503);
  }
  if (sources.status.peer_snapshot) {
    auto snap = co_await sources.status.peer_snapshot();
    if (snap && snap->built_at_secs != 0) co_return json_reply(snapshot_peer_document(*snap));
  }

  const std::set<std::string> transport = co_await transport_peer_ids(*manager);
  const auto now = manager->now();
  const std::uint64_t total = peer_table_count(*manager);
  std::uint64_t connected = 0;
  manager->peers().for_each([&](const std::string& id, const network::PeerInfo& peer) {
    if (peer.is_connected(now) || (!transport.empty() && transport.count(id) != 0)) ++connected;
  });
  json peers = json::array();
  manager->peers().for_each([&](const std::string& id, const network::PeerInfo& peer) {
    peers.push_back(live_peer_entry(id, peer, transport, now));
  });
  co_return json_reply(json{{"connected_peers", connected},
                            {"network_diagnostics",
                             json{{"connectivity_ratio", peer_share(connected, total, 1.0)},
                                  {"peer_manager_source", "gossip_network"},
                                  {"timestamp", now_secs}}},
                            {"peers", std::move(peers)},
                            {"status", "success"},
                            {"total_peers", total}});
}

http::Handler peer_statistics_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return co_await build_peer_statistics(sources);
  };
}

}  // namespace velta::api
