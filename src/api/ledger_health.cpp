#include "api/ledger_health.hpp"

#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kPipelineWarning = 1'000;
constexpr std::uint64_t kPipelineCritical = 10'000;
constexpr std::uint64_t kLagWarning = 32;
constexpr std::uint64_t kLagCritical = 100;

std::string ledger_sync_status(std::uint64_t current, std::uint64_t finalized, std::uint64_t lag) {
  if (current == 0 && finalized == 0) return "degraded";
  if (lag < kLagWarning) return "healthy";
  if (lag < kLagCritical) return "warning";
  return "critical";
}

std::string ledger_pipeline_status(std::uint64_t pending) {
  if (pending < kPipelineWarning) return "healthy";
  if (pending < kPipelineCritical) return "warning";
  return "critical";
}

std::string ledger_overall_status(const std::string& sync, std::uint64_t pending, std::uint64_t active) {
  if (pending >= kPipelineCritical) return "critical";
  if (sync == "healthy") {
    if (pending < kPipelineWarning) return active > 0 ? "healthy" : "healthy_standalone";
    return "warning";
  }
  return sync;  // "critical", "degraded" or "warning"
}

json ledger_recommendations(const std::string& overall) {
  if (overall == "warning") return json::array({"Monitor system metrics", "Consider peer connectivity"});
  if (overall == "critical") {
    return json::array({"Check pipeline size", "Verify network connectivity", "Monitor slot lag"});
  }
  return json::array({"System operating normally"});
}

}  // namespace

http::Response classify_node_health(const NetworkReportSources& sources) {
  std::uint64_t current = 0;
  std::uint64_t finalized = 0;
  if (auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt) {
    current = snapshot->current_slot;
    finalized = snapshot->finalized_slot;
  } else {
    VLOG_WARN(kApiLogTarget, "[/ledger/health] Snapshot cache not ready -- returning degraded");
  }
  const std::uint64_t lag = current >= finalized ? current - finalized : 0;
  const std::uint64_t pending = sources.pending_transactions ? sources.pending_transactions() : 0;

  std::uint64_t active = 0, peer_count = 0, stale = 0;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    active = peer_table_active_count(*peers);
    peer_count = peer_table_count(*peers);
    stale = peer_table_stale_count(*peers);
  }
  const double connectivity = peer_share(active, peer_count, 100.0);

  const std::string sync = ledger_sync_status(current, finalized, lag);
  const std::string overall = ledger_overall_status(sync, pending, active);
  const double rate = current == 0 ? 100.0 : static_cast<double>(finalized) / static_cast<double>(current) * 100.0;

  json doc;
  doc["overall_status"] = overall;
  doc["performance_indicators"] = json{{"block_production", "continuous"},
                                       {"peer_connectivity", connectivity},
                                       {"system_uptime_slots", current},
                                       {"transaction_processing", "active"}};
  doc["recommendations"] = ledger_recommendations(overall);
  doc["system_checks"] = json{
      {"blockchain_sync",
       json{{"current_slot", current},
            {"finalization_rate", rate},
            {"finalized_slot", finalized},
            {"slot_lag", lag},
            {"status", sync}}},
      {"consensus",
       json{{"algorithm", "Vornic BFT"}, {"can_reach_consensus", true}, {"status", active > 0 ? "active" : "standalone"}}},
      {"database", json{{"persistence", "enabled"}, {"status", "healthy"}, {"storage_backend", "RocksDB"}}},
      {"network",
       json{{"active_connections", active},
            {"connectivity_ratio", connectivity},
            {"peer_count", peer_count},
            {"stale_peers", stale},
            {"status", active > 0 ? "connected" : "standalone"}}},
      {"pipeline",
       json{{"critical_threshold", kPipelineCritical},
            {"pending_transactions", pending},
            {"status", ledger_pipeline_status(pending)},
            {"warning_threshold", kPipelineWarning}}},
  };
  doc["timestamp"] = sources.status.now_secs ? sources.status.now_secs() : std::int64_t{0};
  return json_reply(doc);
}

http::Handler ledger_health_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return classify_node_health(sources);
  };
}

}  // namespace velta::api
