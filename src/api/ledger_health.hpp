#pragma once
// GET /ledger/health: a cheap verdict for operators and load balancers, classed from the API
// snapshot's slots, the fabric's pending total and the peer table. Never takes the chain lock
// or reads the database; always 200 with the verdict in the body.
#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

http::Response classify_node_health(const NetworkReportSources& sources);
http::Handler ledger_health_handler(NetworkReportSources sources);

}  // namespace velta::api
