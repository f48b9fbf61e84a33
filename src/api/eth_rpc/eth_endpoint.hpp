#pragma once
// POST /eth (any path below it too): one Ethereum JSON-RPC request or a batch of up to 100,
// members run one after another. Only "method", "params" and "id" are read; every reply,
// the parse error included, travels with HTTP 200. The route's body limit and rate limit
// run before the handler.
#include <map>
#include <memory>
#include <string>

#include "api/eth_rpc/eth_context.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api::eth {

runtime::Task<http::Response> handle_eth_rpc_http(std::string body, std::shared_ptr<const EthContext> ctx);

// Adds "POST /eth" over `ctx`; keeps a handler already given.
void add_eth_route_handler(std::map<std::string, http::Handler>& handlers, std::shared_ptr<const EthContext> ctx);

}  // namespace velta::api::eth
