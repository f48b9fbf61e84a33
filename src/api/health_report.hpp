#pragma once
// The health report served at /health and /api/health: chain tip, finality, role and voting
// state, sync position, peers, fabric depths and safety counters in one document, with a
// verdict ("status", "status_reason") that calls a chain whose finality stands still stalled.
// It only reads; every wait is bounded and every unavailable source has its fallback, so it
// always answers 200 (peers read its figures). Its two lasting writes are CACHED_BLOCK_HEIGHT
// and the latest-hash cache.
#include <chrono>
#include <optional>
#include <string>

#include "api/status_sources.hpp"
#include "blockchain/state/chain_state.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr const char* kApiHelperLogTarget = "velta_blockchain::api_helper";

// Finality standing still longer than this makes the report's status "critical".
inline constexpr std::chrono::seconds kFinalityStallLimit{30};

// The report's top-level verdict: "critical" with its reason when the finalized slot has not
// moved for more than kFinalityStallLimit, "degraded" (reason "epoch transition failed") after
// a failed epoch transition, else "ok" without a reason.
struct HealthVerdict {
  std::string status;
  std::optional<std::string> reason;
};
HealthVerdict health_verdict(const std::optional<vornic::FinalityProgress::Reading>& finality, bool transition_failed);

struct HealthTimeouts {
  runtime::Duration chain = std::chrono::seconds(2);
  runtime::Duration engine = std::chrono::seconds(2);
  runtime::Duration peers = std::chrono::seconds(2);
  runtime::Duration stored_hash = std::chrono::milliseconds(200);
};

// LATEST_HASH_CACHE: the last latest block hash a report computed that was neither empty
// nor all "0" characters.
void remember_latest_block_hash(const std::string& hash);
std::optional<std::string> cached_latest_block_hash();

// VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER: false only for "0", "no", "off", "false" in
// any ASCII case, untrimmed; true otherwise, unset included.
bool shard_partitioned_builder_enabled();

runtime::Task<std::string> build_health_document(const StatusSources& sources, const HealthTimeouts& timeouts);
runtime::Task<http::Response> build_health_report();
http::Handler health_report_handler(StatusSources sources);

}  // namespace velta::api
