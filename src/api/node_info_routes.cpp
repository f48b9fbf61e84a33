#include "api/node_info_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {
constexpr const char* kNodeInfoLogTarget = "velta_blockchain::server_http";
}  // namespace

std::string version_document() {
  return nlohmann::json{{"chain", "velta-mainnet"},
                        {"features", {"vornic_bft", "poh", "quic", "smart_contracts", "defi"}},
                        {"name", "velta-blockchain"},
                        {"protocol", "1.0.0"},
                        {"version", "0.1.0"}}
      .dump();
}

http::Handler version_handler() {
  return [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return http::Response::json(version_document());
  };
}

std::string api_status_document(std::int64_t now_secs) {
  nlohmann::json capabilities = nlohmann::json::object();
  for (const char* flag : {"account_creation", "balance_queries", "block_explorer", "contract_deployment",
                           "network_stats", "real_time_monitoring", "transaction_history", "transaction_submission",
                           "validator_info"}) {
    capabilities[flag] = true;
  }
  return nlohmann::json{{"api_version", "2.0.0"},
                        {"blockchain_type", "Ultra-High Performance Ledger"},
                        {"capabilities", std::move(capabilities)},
                        {"consensus_algorithm", "Vornic BFT"},
                        {"documentation_url", "/api/routes"},
                        {"features",
                         {"Proof of Authority", "Smart Contracts (WASM)", "Transaction Pool", "Peer Discovery",
                          "Real-time Metrics", "Account Management", "Block Validation", "Network Synchronization"}},
                        {"health_check_url", "/health"},
                        {"rate_limits", {{"burst_limit", 100u}, {"requests_per_minute", 1000u}}},
                        {"server_status", "operational"},
                        {"timestamp", now_secs},
                        {"websocket_support", true}}
      .dump();
}

http::Handler api_status_handler() {
  return [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return http::Response::json(api_status_document(static_cast<std::int64_t>(util::unix_seconds())));
  };
}

http::Handler ledger_slots_handler() {
  return [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    const std::optional<ApiSnapshot> snap = api_snapshot_cache_copy();
    if (!snap) {
      VLOG_WARN(kNodeInfoLogTarget, "[/ledger/slots inline] Snapshot cache not ready");
      co_return http::Response::json(nlohmann::json{{"block_height", 0}, {"current_slot", 0}}.dump());
    }
    co_return http::Response::json(nlohmann::json{{"block_height", snap->height},
                                                   {"chain_len", snap->window_length},
                                                   {"current_slot", snap->current_slot},
                                                   {"last_block_slot", snap->tip_slot},
                                                   {"latest_block_hash", snap->latest_hash}}
                                       .dump());
  };
}

std::string lumet_stats_document(const blockchain::LumetStats& s) {
  nlohmann::ordered_json doc;
  doc["transactions_processed"] = s.transactions_processed;
  doc["wavefronts_executed"] = s.wavefronts_executed;
  doc["conflicts_detected"] = s.conflicts_detected;
  doc["rollbacks_performed"] = s.rollbacks_performed;
  doc["preexec_hits"] = s.preexec_hits;
  doc["preexec_misses"] = s.preexec_misses;
  doc["avg_wavefront_size"] = s.avg_wavefront_size;
  doc["avg_parallelism"] = s.avg_parallelism;
  doc["current_wavefront_size"] = s.current_wavefront_size;
  doc["conflict_rate"] = s.conflict_rate;
  doc["preexec_cache_entries"] = s.preexec_cache_entries;
  doc["lock_shards"] = s.lock_shards;
  doc["total_build_time_ms"] = s.total_build_time_ms;
  doc["total_exec_time_ms"] = s.total_exec_time_ms;
  return doc.dump();
}

http::Handler lumet_stats_handler() {
  return [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    auto pipeline = blockchain::tarsel_scheduler_handle();
    if (!pipeline) {
      co_return http::Response::json(
          nlohmann::json{{"enabled", false}, {"message", "Lumet pipeline not initialized"}}.dump());
    }
    co_return http::Response::json(lumet_stats_document(blockchain::lumet_stats(*pipeline)));
  };
}

}  // namespace velta::api
