#include "api/ledger_summary_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "genesis/manifest_checks.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// The snapshot, or nothing after the warning "[{route}] Snapshot cache not ready -- returning 503".
std::optional<ApiSnapshot> ledger_summary_snapshot(const NetworkReportSources& sources, const char* route) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) VLOG_WARN(kApiLogTarget, "[{}] Snapshot cache not ready -- returning 503", route);
  return snapshot;
}

double ledger_finalized_rate(const ApiSnapshot& s) {
  if (s.current_slot == 0) return 100.0;
  return static_cast<double>(s.finalized_slot) / static_cast<double>(s.current_slot) * 100.0;
}

u128 ledger_average_balance(const ApiSnapshot& s) {
  return s.account_count == 0 ? u128{0} : s.balance_total / s.account_count;
}

std::uint64_t ledger_pending(const NetworkReportSources& sources) {
  return sources.pending_transactions ? sources.pending_transactions() : 0;
}

using LedgerReply = http::Response (*)(const NetworkReportSources&);

}  // namespace

http::Response ledger_finalized_reply(const NetworkReportSources& sources) {
  auto s = ledger_summary_snapshot(sources, "/ledger/finalized");
  if (!s) return snapshot_unavailable_reply();
  return json_reply(json{{"current_slot", s->current_slot},
                         {"finalization_rate", ledger_finalized_rate(*s)},
                         {"finalized_slot", s->finalized_slot},
                         {"pending_confirmation", s->current_slot >= s->finalized_slot
                                                      ? s->current_slot - s->finalized_slot
                                                      : std::uint64_t{0}}});
}

http::Response ledger_accounts_reply(const NetworkReportSources& sources) {
  auto s = ledger_summary_snapshot(sources, "/ledger/accounts");
  if (!s) return snapshot_unavailable_reply();
  return json_reply(json{{"accounts_with_balance", s->funded_account_count},
                         {"average_balance", u128_reply_value(ledger_average_balance(*s))},
                         {"total_accounts", s->account_count},
                         {"total_balance", u128_reply_value(s->balance_total)}});
}

http::Response ledger_transactions_reply(const NetworkReportSources& sources) {
  auto s = ledger_summary_snapshot(sources, "/ledger/transactions");
  if (!s) return snapshot_unavailable_reply();
  return json_reply(json{{"blocks_with_transactions", s->non_empty_block_count},
                         {"confirmed_transactions", s->processed_transactions},
                         {"pending_transactions", ledger_pending(sources)},
                         {"total_transactions", s->processed_transactions}});
}

http::Response ledger_supply_reply(const NetworkReportSources& sources) {
  auto s = ledger_summary_snapshot(sources, "/ledger/supply");
  if (!s) return snapshot_unavailable_reply();
  const u128 circulating = s->balance_total;
  const u128 total = std::max(circulating, u128{genesis::MAX_SUPPLY});
  return json_reply(json{
      {"accounts_holding_supply", s->account_count},
      {"burned_supply", u128_reply_value(total - circulating)},
      {"circulating_supply", u128_reply_value(circulating)},
      {"supply_distribution",
       json{{"circulating_percentage", static_cast<double>(circulating) / static_cast<double>(total) * 100.0},
            {"locked_percentage", 0.0}}},
      {"total_supply", u128_reply_value(total)}});
}

http::Response ledger_statistics_reply(const NetworkReportSources& sources) {
  auto s = ledger_summary_snapshot(sources, "/ledger/statistics");
  if (!s) return snapshot_unavailable_reply();
  const double per_block = s->window_length == 0 ? 0.0
                                                  : static_cast<double>(s->processed_transactions) /
                                                        static_cast<double>(s->window_length);
  double blocks_per_hour = 0.0;
  if (const std::size_t n = s->recent_blocks.size(); n >= 2) {
    const std::uint64_t first = s->recent_blocks.front().timestamp;
    const std::uint64_t last = s->recent_blocks.back().timestamp;
    const std::uint64_t span = std::max<std::uint64_t>(last > first ? last - first : 0, 1);
    blocks_per_hour = 60.0 / (static_cast<double>(span) / static_cast<double>(n));
  }
  return json_reply(json{
      {"economic_data",
       json{{"average_account_balance", u128_reply_value(ledger_average_balance(*s))},
            {"circulating_supply", u128_reply_value(s->balance_total)},
            {"total_supply", u128_reply_value(s->balance_total)}}},
      {"ledger_health",
       json{{"active_accounts", s->account_count},
            {"finalized_percentage", ledger_finalized_rate(*s)},
            {"pipeline_size", ledger_pending(sources)},
            {"status", "healthy"},
            {"total_blocks", s->window_length},
            {"total_transactions", s->processed_transactions}}},
      {"performance_metrics",
       json{{"average_transactions_per_block", per_block},
            {"blocks_per_hour", blocks_per_hour},
            {"current_slot", s->current_slot},
            {"finalized_slot", s->finalized_slot}}}});
}

void add_ledger_summary_handlers(std::map<std::string, http::Handler>& handlers, const NetworkReportSources& sources) {
  const std::pair<const char*, LedgerReply> routes[] = {
      {"GET /ledger/finalized", ledger_finalized_reply},     {"GET /ledger/accounts", ledger_accounts_reply},
      {"GET /ledger/transactions", ledger_transactions_reply}, {"GET /ledger/supply", ledger_supply_reply},
      {"GET /ledger/statistics", ledger_statistics_reply},
  };
  for (const auto& [key, reply] : routes) {
    handlers.try_emplace(key, [sources, reply](const http::Request&, const http::PathParams&)
                                  -> runtime::Task<http::Response> { co_return reply(sources); });
  }
}

}  // namespace velta::api
