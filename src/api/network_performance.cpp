#include "api/network_performance.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::uint64_t perf_setting(const char* name, std::uint64_t fallback) {
  const std::uint64_t value = util::env_unsigned<std::uint64_t>(name, fallback);
  return value == 0 ? fallback : value;
}

double perf_capacity(std::uint64_t cap, std::uint64_t slot_ms) {
  return static_cast<double>(cap) * 1000.0 / static_cast<double>(slot_ms);
}

// What both throughput reports compute from one snapshot copy.
struct PerfFigures {
  std::uint64_t slot_ms = 0;
  ThroughputWindow canonical;
  ThroughputWindow finalized;
  std::uint64_t soft = 0;
  std::uint64_t active = 0;
  std::uint64_t pending = 0;
};

PerfFigures perf_figures(const ApiSnapshot& snapshot, const NetworkReportSources& sources) {
  PerfFigures f;
  f.slot_ms = api_slot_ms();
  f.canonical = throughput_window(snapshot.recent_blocks, std::nullopt, kThroughputWindowBlocks, f.slot_ms);
  f.finalized = throughput_window(snapshot.recent_blocks, snapshot.finalized_slot, kThroughputWindowBlocks, f.slot_ms);
  f.soft = soft_tx_cap();
  f.active = active_tx_cap(sources);
  f.pending = sources.pending_transactions ? sources.pending_transactions() : 0;
  return f;
}

}  // namespace

ThroughputWindow throughput_window(std::span<const ApiBlockSummary> summaries, std::optional<std::uint64_t> ceiling,
                                   std::uint64_t max_blocks, std::uint64_t slot_ms) {
  max_blocks = std::max<std::uint64_t>(max_blocks, 1);
  slot_ms = std::max<std::uint64_t>(slot_ms, 1);
  std::vector<const ApiBlockSummary*> taken;
  for (auto it = summaries.rbegin(); it != summaries.rend() && taken.size() < max_blocks; ++it) {
    if (ceiling && it->slot > *ceiling) continue;
    taken.push_back(&*it);
  }
  ThroughputWindow w;
  if (taken.empty()) return w;
  std::uint64_t low = taken.front()->slot, high = low;
  for (const ApiBlockSummary* s : taken) {
    w.transactions += s->transaction_count;
    low = std::min(low, s->slot);
    high = std::max(high, s->slot);
  }
  w.blocks = taken.size();
  const std::uint64_t span = taken.size() == 1 ? 1 : std::max<std::uint64_t>(high - low + 1, 1);
  w.per_second = static_cast<double>(w.transactions) /
                 (static_cast<double>(slot_ms) * static_cast<double>(span) / 1000.0);
  return w;
}

std::uint64_t api_slot_ms() { return perf_setting("SLOT_MS", 400); }
std::uint64_t soft_tx_cap() { return perf_setting("VELTA_MAX_TXS_PER_BLOCK_SOFT", 256); }

std::uint64_t active_tx_cap(const NetworkReportSources& sources) {
  const std::uint64_t published = sources.published_tx_cap ? sources.published_tx_cap() : 0;
  if (published != 0) return std::min(published, soft_tx_cap());
  return sources.fresh_tx_cap ? sources.fresh_tx_cap() : 0;
}

http::Response network_performance_report(const NetworkReportSources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) {
    VLOG_WARN(kApiLogTarget, "[/network/performance] Snapshot cache not ready -- returning 503");
    return snapshot_unavailable_reply();
  }
  const auto [slot_ms, canonical, finalized, soft, active, pending] = perf_figures(*snapshot, sources);
  std::uint64_t total_peers = 0, connected = 0;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    total_peers = peer_table_count(*peers);
    connected = peer_table_active_count(*peers);
  }
  const std::uint64_t blocks = snapshot->window_length;
  json doc;
  doc["blockchain_performance"] = json{
      {"active_capacity_tps", perf_capacity(active, slot_ms)},
      {"active_tx_cap", active_tx_cap(sources)},
      {"average_block_size", canonical.blocks == 0 ? 0 : canonical.transactions / canonical.blocks},
      {"blocks_per_minute", 60000.0 / static_cast<double>(slot_ms)},
      {"canonical_included_tps", canonical.per_second},
      {"canonical_transactions_in_window", canonical.transactions},
      {"configured_capacity_tps", perf_capacity(soft, slot_ms)},
      {"finalization_lag",
       snapshot->current_slot > snapshot->finalized_slot ? snapshot->current_slot - snapshot->finalized_slot : 0},
      {"finalized_tps", finalized.per_second},
      {"finalized_transactions_in_window", finalized.transactions},
      {"pipeline_size", pending},
      {"sampled_canonical_blocks", canonical.blocks},
      {"sampled_finalized_blocks", finalized.blocks},
      {"slot_time_seconds", static_cast<double>(slot_ms) / 1000.0},
      {"transactions_per_second", finalized.per_second},
  };
  doc["network_performance"] = json{{"connected_peers", connected},
                                    {"connection_rate", peer_share(connected, total_peers, 100.0)},
                                    {"network_health", connected > 0 ? "healthy" : "standalone"},
                                    {"total_peers", total_peers}};
  doc["resource_utilization"] = json{{"active_accounts", snapshot->account_count},
                                     {"chain_size_mb", blocks / 1024},  // each block counted as 1 KiB
                                     {"current_slot", snapshot->current_slot},
                                     {"total_blocks", blocks}};
  return json_reply(doc);
}

http::Response performance_stats_report(const NetworkReportSources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) return http::Response::json(R"({"error":"Snapshot cache not ready"})", 503);
  const auto [slot_ms, canonical, finalized, soft, active, pending] = perf_figures(*snapshot, sources);
  return json_reply(json{{"active_capacity_tps", perf_capacity(active, slot_ms)},
                         {"active_tx_cap", active_tx_cap(sources)},
                         {"block_height", snapshot->height},
                         {"cache_hit_rate", nullptr},
                         {"canonical_included_tps", canonical.per_second},
                         {"configured_capacity_tps", perf_capacity(soft, slot_ms)},
                         {"finalization_time", nullptr},
                         {"finalized_tps", finalized.per_second},
                         {"max_tps", perf_capacity(soft, slot_ms)},
                         {"node_health", "healthy"},
                         {"pipeline_size", pending},
                         {"slot_time", static_cast<double>(slot_ms) / 1000.0},
                         {"tps", finalized.per_second}});
}

http::Response network_stats_report(const NetworkReportSources& sources) {
  std::uint64_t total = 0, with_connection = 0;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    total = peer_table_count(*peers);
    peers->peers().for_each([&](const std::string&, const network::PeerInfo& p) {
      // A closed connection object counts as well.
      if (p.quic_state && p.quic_state->connection) ++with_connection;
    });
  }
  return json_reply(json{{"connected_peers", with_connection},
                         {"features", json::array({"gossip", "quic", "udp", "consensus"})},
                         {"network_id", "velta-mainnet"},
                         {"protocol_version", "1.0.0"},
                         {"total_peers", total},
                         {"uptime", sources.status.now_secs ? sources.status.now_secs() : std::int64_t{0}}});
}

http::Handler network_performance_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return network_performance_report(sources);
  };
}

http::Handler performance_stats_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return performance_stats_report(sources);
  };
}

http::Handler network_stats_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return network_stats_report(sources);
  };
}

}  // namespace velta::api
