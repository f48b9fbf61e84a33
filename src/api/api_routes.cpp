#include "api/api_routes.hpp"

#include "api/account_routes.hpp"
#include "api/block_routes.hpp"
#include "api/chain_routes.hpp"
#include "api/health_report.hpp"
#include "api/node_info_routes.hpp"
#include "api/node_status.hpp"
#include "api/slot_route.hpp"
#include "api/submit_route.hpp"
#include "api/transaction_routes.hpp"

namespace velta::api {

void add_api_route_handlers(std::map<std::string, http::Handler>& handlers, ApiRouteInputs inputs) {
  handlers.try_emplace("POST /transactions/submit", submit_transaction_handler(std::move(inputs.submit)));
  handlers.try_emplace("GET /version", version_handler());
  handlers.try_emplace("GET /ledger/slots", ledger_slots_handler());
  handlers.try_emplace("GET /lumet/stats", lumet_stats_handler());
  handlers.try_emplace("ANY /slot", slot_handler(inputs.sources.chain));
  handlers.try_emplace("GET /health", health_report_handler(inputs.sources));
  handlers.try_emplace("GET /api/health", health_report_handler(inputs.sources));
  handlers.try_emplace("GET /status", node_status_handler(inputs.sources));
  handlers.try_emplace("GET /blockchain/status", node_status_handler(inputs.sources));
  handlers.try_emplace("GET /api/status", api_status_handler());
  add_block_route_handlers(handlers, inputs.queries);
  add_chain_route_handlers(handlers, inputs.queries);
  add_account_route_handlers(handlers, inputs.queries);
  add_transaction_route_handlers(handlers, inputs.queries);
}

}  // namespace velta::api
