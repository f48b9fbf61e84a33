#include "api/production_status.hpp"

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "metrics/metrics.hpp"
#include "metrics/production_counters.hpp"
#include "util/clock.hpp"

namespace velta::api {

ProductionStatusReading read_production_stats() {
  const metrics::MetricCells& c = metrics::metric_cells();
  ProductionStatusReading r;
  r.last_slot = c.prod_last_slot.load();
  r.last_timestamp = c.prod_last_timestamp.load();
  r.loop_iterations = c.prod_loop_iterations_total.load();
  r.is_leader = c.prod_is_leader.load();
  r.skip_reason_code = c.prod_skip_reason.load();
  r.blocks_produced = c.prod_blocks_produced_total.load();
  r.blocks_failed = c.prod_blocks_failed_total.load();
  r.not_leader_skips = c.prod_not_leader_skips_total.load();
  r.sync_gap_skips = c.prod_sync_gap_skips_total.load();
  r.gating_blocked_count = c.prod_gating_blocked_total.load();
  r.fin_lag_blocked = c.prod_finalization_lag_blocked_total.load();
  r.already_proposed_skips = metrics::prod_already_proposed_skips().load();
  r.finalized_slot_at_production = c.finalized_slot_at_production.load();
  r.local_latest_slot = c.local_latest_slot.load();
  return r;
}

nlohmann::json production_status_json(const ProductionStatusReading& s, std::uint64_t now_secs,
                                       std::span<const std::string_view> reason_names) {
  const std::uint64_t age = now_secs > s.last_timestamp ? now_secs - s.last_timestamp : 0;
  const std::string_view reason =
      s.skip_reason_code < reason_names.size() ? reason_names[s.skip_reason_code] : std::string_view("unknown");
  return nlohmann::json{{"age_seconds", age},
                        {"already_proposed_skips", s.already_proposed_skips},
                        {"blocks_failed", s.blocks_failed},
                        {"blocks_produced", s.blocks_produced},
                        {"fin_lag_blocked", s.fin_lag_blocked},
                        {"finalized_slot_at_production", s.finalized_slot_at_production},
                        {"gating_blocked_count", s.gating_blocked_count},
                        {"is_leader", s.is_leader == 1},
                        {"last_slot", s.last_slot},
                        {"last_timestamp", s.last_timestamp},
                        {"local_latest_slot", s.local_latest_slot},
                        {"loop_alive", age < kProductionLoopAliveSecs},
                        {"loop_iterations", s.loop_iterations},
                        {"not_leader_skips", s.not_leader_skips},
                        {"skip_reason", reason},
                        {"skip_reason_code", s.skip_reason_code},
                        {"sync_gap_skips", s.sync_gap_skips}};
}

http::Handler production_status_handler(std::span<const std::string_view> reason_names) {
  return [reason_names](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return json_reply(production_status_json(read_production_stats(), util::unix_seconds(), reason_names));
  };
}

}  // namespace velta::api
