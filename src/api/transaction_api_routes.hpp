#pragma once
// The transaction pipeline, list, history, status, supply, indexer, simulation and
// priority-fee routes, by the route keys of the node route tree.
#include <map>
#include <string>

#include "api/history_routes.hpp"
#include "api/indexer_routes.hpp"
#include "api/pipeline_routes.hpp"
#include "api/simulation_routes.hpp"
#include "http/routes.hpp"

namespace velta::api {

struct TransactionApiInputs {
  PipelineSources pipeline = PipelineSources::process();
  HistorySources history = HistorySources::process();
  IndexerSource indexer = [] { return blockchain::indexer_handle(); };
  SimulationSources simulation = SimulationSources::process();
};

// Adds every route of these groups; keeps a handler already given.
void add_transaction_api_handlers(std::map<std::string, http::Handler>& handlers, TransactionApiInputs inputs);

// The guards these handlers need beyond their route's own, by route key.
std::map<std::string, http::Guard> transaction_api_guards();

}  // namespace velta::api
