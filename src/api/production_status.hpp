#pragma once
// GET /production/status: whether the block-production loop runs and what it did last, from
// the production metric cells (relaxed loads, no lock; one reply may mix two iterations).
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/routes.hpp"

namespace velta::api {

// A heartbeat younger than this many seconds means the loop is alive.
inline constexpr std::uint64_t kProductionLoopAliveSecs = 10;

struct ProductionStatusReading {
  std::uint64_t last_slot = 0;
  std::uint64_t last_timestamp = 0;
  std::uint64_t loop_iterations = 0;
  std::uint64_t is_leader = 0;
  std::uint64_t skip_reason_code = 0;
  std::uint64_t blocks_produced = 0;
  std::uint64_t blocks_failed = 0;
  std::uint64_t not_leader_skips = 0;
  std::uint64_t sync_gap_skips = 0;
  std::uint64_t gating_blocked_count = 0;
  std::uint64_t fin_lag_blocked = 0;
  std::uint64_t already_proposed_skips = 0;
  std::uint64_t finalized_slot_at_production = 0;
  std::uint64_t local_latest_slot = 0;
};

// The process's metric cells, each read once.
ProductionStatusReading read_production_stats();

// The 17-member reply at `now_secs`; a code without a name in `reason_names` is "unknown".
nlohmann::json production_status_json(const ProductionStatusReading& stats, std::uint64_t now_secs,
                                       std::span<const std::string_view> reason_names);

// The route, with the loop's skip-reason names (indexed by code).
http::Handler production_status_handler(std::span<const std::string_view> reason_names);

}  // namespace velta::api
