#include "api/report_sources.hpp"

#include "blockchain/production/adaptive_tx_cap.hpp"
#include "metrics/metrics.hpp"
#include "storage/account_scan.hpp"
#include "storage/database.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/clock.hpp"

namespace velta::api {

NetworkReportSources NetworkReportSources::process() {
  NetworkReportSources s;
  s.snapshot = [] { return read_api_snapshot(); };
  s.pending_transactions = []() -> std::uint64_t {
    if (!tx_fabric::ingress_handle()) return 0;
    const auto fabric = tx_fabric::global_tx_fabric();
    return fabric ? tx_fabric::fabric_pending_total(*fabric) : 0;
  };
  s.published_tx_cap = [] { return metrics::metric_cells().adaptive_tx_cap_current.load(); };
  s.fresh_tx_cap = [] { return blockchain::production::current_adaptive_tx_cap(); };
  s.wall_now = [] { return util::wall_now(); };
  s.scan_accounts = [](std::uint64_t limit) -> Result<std::vector<ListedAccount>> {
    const std::shared_ptr<const storage::Database> db = storage::global_database();
    if (!db) return Err(std::string("database not open"));
    auto accounts = storage::get_all_accounts(*db, limit);
    if (!accounts) return Err(std::move(accounts.error()));
    std::vector<ListedAccount> out;
    out.reserve(accounts->size());
    for (auto& [key, data] : *accounts) out.push_back(ListedAccount{std::move(key), data.balance});
    return out;
  };
  return s;
}

}  // namespace velta::api
