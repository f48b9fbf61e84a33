#include "api/transaction_api_routes.hpp"

namespace velta::api {

void add_transaction_api_handlers(std::map<std::string, http::Handler>& handlers, TransactionApiInputs inputs) {
  add_pipeline_route_handlers(handlers, inputs.pipeline);
  add_history_route_handlers(handlers, inputs.history);
  add_indexer_route_handlers(handlers, std::move(inputs.indexer));
  add_simulation_route_handlers(handlers, inputs.simulation);
}

std::map<std::string, http::Guard> transaction_api_guards() {
  return {{"GET /indexer/search", indexer_search_query_guard()}};
}

}  // namespace velta::api
