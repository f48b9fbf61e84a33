#include "api/ledger_documents.hpp"

#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kLedgerSlotsPerEpoch = 172'800;
constexpr std::string_view kBootstrapIdPrefix = "bootstrap_";

std::uint64_t ledger_saturating_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

struct LedgerPeerCounts {
  std::uint64_t total = 0;
  std::uint64_t active = 0;
  std::uint64_t bootstrap = 0;
};

std::uint64_t count_bootstrap_peers(network::PeerManager& peers) {
  std::uint64_t n = 0;
  peers.peers().for_each([&](const std::string&, const network::PeerInfo& p) {
    if (is_bootstrap_peer_id(p.node_id)) ++n;
  });
  return n;
}

}  // namespace

bool is_bootstrap_peer_id(std::string_view node_id) { return node_id.starts_with(kBootstrapIdPrefix); }

json peer_detail_entry(const network::PeerInfo& peer, network::PeerClock::time_point now) {
  const auto address = [](const std::optional<network::SocketAddr>& a) -> json {
    auto text = peer_addr_text(a);
    return text ? json(*text) : json(nullptr);
  };
  return json{{"connected", peer.is_connected(now)},
              {"connection_type", is_bootstrap_peer_id(peer.node_id) ? "bootstrap" : "discovered"},
              {"gossip_address", address(peer.udp_addr)},
              {"has_gossip_state", peer.gossip_state.has_value()},
              {"has_quic_state", peer.quic_state.has_value()},
              {"last_seen_seconds", peer_seen_secs(peer, now)},
              {"peer_id", peer.node_id},
              {"quic_address", address(peer.quic_addr)},
              {"score", peer.score.load(std::memory_order_relaxed)}};
}

http::Response build_ledger_network_info(const NetworkReportSources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) {
    VLOG_WARN(kApiLogTarget, "[/ledger/network] Snapshot cache not ready \u2014 returning 503");
    return snapshot_unavailable_reply();
  }
  const std::uint64_t current = snapshot->current_slot;
  const std::uint64_t finalized = snapshot->finalized_slot;
  snapshot.reset();

  json details = json::array();
  LedgerPeerCounts counts;
  std::int64_t score_sum = 0;
  std::uint64_t discovered = 0;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    const auto now = peers->now();
    peers->peers().for_each([&](const std::string&, const network::PeerInfo& p) {
      details.push_back(peer_detail_entry(p, now));
    });
    counts.active = peer_table_active_count(*peers);
    counts.total = peer_table_count(*peers);
    if (counts.total > 0) {
      peers->peers().for_each([&](const std::string&, const network::PeerInfo& p) {
        score_sum += p.score.load(std::memory_order_relaxed);
      });
    }
    counts.bootstrap = count_bootstrap_peers(*peers);
    peers->peers().for_each([&](const std::string&, const network::PeerInfo& p) {
      if (!is_bootstrap_peer_id(p.node_id)) ++discovered;
    });
  }
  const double average_score =
      counts.total > 0 ? static_cast<double>(score_sum) / static_cast<double>(counts.total) : 0.0;
  const char* resilience = counts.active == 0 ? "low" : counts.active <= 2 ? "medium" : "high";

  json topology{
      {"network_health",
       json{{"connectivity_ratio", peer_share(counts.active, counts.total, 100.0)},
            {"network_resilience", resilience},
            {"status", counts.active > 0 ? "connected" : "standalone"}}},
      {"peer_details", std::move(details)},
      {"peer_summary",
       json{{"active_connections", counts.active},
            {"average_peer_score", average_score},
            {"bootstrap_peers", counts.bootstrap},
            {"disconnected_peers", ledger_saturating_sub(counts.total, counts.active)},
            {"discovered_peers", discovered},
            {"total_peers", counts.total}}},
  };
  json consensus{{"consensus_algorithm", "Vornic BFT"},
                 {"current_slot", current},
                 {"epoch", current / kLedgerSlotsPerEpoch},
                 {"finalization_lag", ledger_saturating_sub(current, finalized)},
                 {"finalized_slot", finalized},
                 {"network_type", "proof-of-authority"},
                 {"slots_behind_leader", 0}};
  return json_reply(json{
      {"consensus_state", std::move(consensus)},
      {"network_topology", std::move(topology)},
      {"performance_metrics",
       json{{"block_production", "continuous"}, {"network_latency", "unknown"}, {"transaction_throughput", "variable"}}},
      {"protocol_info",
       json{{"gossip_protocol", "UDP"},
            {"heartbeat_interval", "15 seconds"},
            {"maintenance_interval", "30 seconds"},
            {"peer_discovery", "bootstrap + gossip"},
            {"quic_enabled", true}}},
  });
}

http::Response build_ledger_info(const NetworkReportSources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) {
    VLOG_WARN(kApiLogTarget, "[/ledger/info] Snapshot cache not ready \u2014 returning 503");
    return snapshot_unavailable_reply();
  }
  const ApiSnapshot& s = *snapshot;

  LedgerPeerCounts counts;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    counts.active = peer_table_active_count(*peers);
    counts.total = peer_table_count(*peers);
    counts.bootstrap = count_bootstrap_peers(*peers);
  }
  const json network_state{{"active_peers", counts.active},
                           {"bootstrap_peers", counts.bootstrap},
                           {"disconnected_peers", ledger_saturating_sub(counts.total, counts.active)},
                           {"network_health", counts.active > 0 ? "connected" : "standalone"},
                           {"peer_discovery_active", counts.total > 0},
                           {"total_peers", counts.total}};
  // The supply is the sum of the balance table; every account of it counts.
  const u128 supply = s.balance_total;
  const u128 average_balance = s.account_count == 0 ? u128{0} : supply / s.account_count;
  const std::uint64_t threshold = counts.total == 0 ? 1 : counts.total * 2 / 3 + 1;
  const double rate = s.current_slot == 0
                          ? 100.0
                          : static_cast<double>(s.finalized_slot) / static_cast<double>(s.current_slot) * 100.0;

  json doc;
  doc["ledger_status"] = json{{"chain_id", "velta-mainnet"},
                              {"integration", "peer-manager-v2"},
                              {"ledger_version", "2.0.0"},
                              {"network_type", "proof-of-authority"},
                              {"status", "operational"}};
  doc["blockchain_state"] =
      json{{"current_slot", s.current_slot},
           {"finalized_slot", s.finalized_slot},
           {"genesis_hash", s.first_hash.empty() ? std::string("genesis") : s.first_hash},
           {"latest_block_hash", s.latest_hash},
           {"pipeline_size", sources.pending_transactions ? sources.pending_transactions() : std::uint64_t{0}},
           {"total_blocks", s.window_length},
           {"total_transactions", s.processed_transactions}};
  doc["economic_data"] = json{{"active_accounts", s.funded_account_count},
                              {"average_balance", u128_reply_value(average_balance)},
                              {"circulating_supply", u128_reply_value(supply)},
                              {"total_accounts", s.account_count},
                              {"total_supply", u128_reply_value(supply)}};
  doc["network_state"] = network_state;
  doc["consensus_info"] = json{{"algorithm", "Vornic BFT"},
                               {"consensus_threshold", threshold},
                               {"epoch", s.current_slot / kLedgerSlotsPerEpoch},
                               {"epoch_slot", s.current_slot % kLedgerSlotsPerEpoch},
                               {"validator_count", network_state["active_peers"]}};
  doc["performance_metrics"] = json{{"finalization_rate", rate},
                                    {"network_uptime_slots", s.current_slot},
                                    {"pending_finalization", ledger_saturating_sub(s.current_slot, s.finalized_slot)}};
  const auto now = [&] { return sources.status.now_secs ? sources.status.now_secs() : std::int64_t{0}; };
  json timestamps;
  timestamps["current_timestamp"] = now();
  timestamps["genesis_timestamp"] = s.first_timestamp;
  timestamps["last_update"] = now();
  doc["timestamps"] = std::move(timestamps);
  return json_reply(doc);
}

http::Handler ledger_network_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return build_ledger_network_info(sources);
  };
}

http::Handler ledger_info_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return build_ledger_info(sources);
  };
}

}  // namespace velta::api
