#include "api/api_routes.hpp"

#include "api/account_listing.hpp"
#include "api/account_routes.hpp"
#include "api/account_store_routes.hpp"
#include "api/batch_submit_route.hpp"
#include "api/block_documents.hpp"
#include "api/block_routes.hpp"
#include "api/chain_routes.hpp"
#include "api/cluster_validators.hpp"
#include "api/contracts_mining_routes.hpp"
#include "api/health_report.hpp"
#include "api/ledger_documents.hpp"
#include "api/ledger_health.hpp"
#include "api/ledger_summary_routes.hpp"
#include "api/multisig_routes.hpp"
#include "api/network_diagnostics.hpp"
#include "api/network_performance.hpp"
#include "api/node_info_routes.hpp"
#include "api/node_status.hpp"
#include "api/onboarding_routes.hpp"
#include "api/peer_routes.hpp"
#include "api/peer_statistics.hpp"
#include "api/slot_route.hpp"
#include "api/stake_routes.hpp"
#include "api/submit_route.hpp"
#include "api/sync_status_route.hpp"
#include "api/token_routes.hpp"
#include "api/transaction_routes.hpp"
#include "api/validator_routes.hpp"

namespace velta::api {

void add_api_route_handlers(std::map<std::string, http::Handler>& handlers, ApiRouteInputs inputs) {
  add_onboarding_route_handlers(handlers, OnboardingSources::process(inputs.submit));
  handlers.try_emplace("POST /transactions/submit", submit_transaction_handler(std::move(inputs.submit)));
  handlers.try_emplace("POST /transactions/batch", submit_batch_handler());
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
  add_contracts_mining_handlers(handlers, inputs.queries, inputs.latest_block, inputs.reports.pending_transactions);
  add_block_document_handlers(handlers, inputs.queries, std::move(inputs.latest_block));
  add_chain_route_handlers(handlers, inputs.queries);
  add_account_route_handlers(handlers, inputs.queries);
  add_account_store_handlers(handlers, inputs.queries);
  add_transaction_route_handlers(handlers, inputs.queries);
  const NetworkReportSources& reports = inputs.reports;
  handlers.try_emplace("GET /ledger/health", ledger_health_handler(reports));
  handlers.try_emplace("GET /ledger/network", ledger_network_handler(reports));
  handlers.try_emplace("GET /ledger/info", ledger_info_handler(reports));
  add_ledger_summary_handlers(handlers, reports);
  handlers.try_emplace("GET /network/peers", peer_statistics_handler(reports));
  handlers.try_emplace("GET /peers", peer_statistics_handler(reports));
  handlers.try_emplace("GET /api/peer_status", peer_status_handler(reports));
  handlers.try_emplace("GET /peers/add", add_peer_handler(reports));
  handlers.try_emplace("GET /network/performance", network_performance_handler(reports));
  handlers.try_emplace("GET /performance/stats", performance_stats_handler(reports));
  handlers.try_emplace("GET /network/stats", network_stats_handler(reports));
  handlers.try_emplace("GET /network/diagnostics", network_diagnostics_handler(reports));
  handlers.try_emplace("GET /list-accounts", list_accounts_handler(reports));
  if (reports.sync_check) handlers.try_emplace("GET /api/sync_status", sync_status_handler(reports));
  add_cluster_validator_handlers(handlers, ClusterValidatorSources{inputs.sources, ClusterValidatorSources::process().validator_set});
  add_stake_route_handlers(handlers, StakeRouteSources{inputs.queries.chain, inputs.queries.database,
                                                       StakeRouteSources::process().genesis_validators});
  ValidatorRouteSources validators = ValidatorRouteSources::process();
  validators.database = inputs.queries.database;
  add_validator_route_handlers(handlers, std::move(validators));
  add_token_route_handlers(handlers);
  add_multisig_route_handlers(handlers);
}

std::map<std::string, http::Guard> api_route_guards() {
  return {{"GET /peers/add", peers_add_query_guard()},
          {"GET /account/{address}/history", account_history_query_guard()}};
}

}  // namespace velta::api
