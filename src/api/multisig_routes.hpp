#pragma once
// The multisignature routes over the registry: create, propose, approve, the account and
// proposal queries and the statistics. Every route answers 503 until a manager is set.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/multisig_registry.hpp"
#include "http/routes.hpp"

namespace velta::api {

struct MultisigRouteSources {
  std::function<std::shared_ptr<MultisigManager>()> manager = [] { return multisig_manager(); };
};

// Adds "POST /multisig/create", "POST /multisig/propose", "POST /multisig/approve",
// "GET /multisig/account/{address}", "GET /multisig/proposals/{address}" and
// "GET /multisig/stats"; keeps a handler already given.
void add_multisig_route_handlers(std::map<std::string, http::Handler>& handlers, MultisigRouteSources sources = {});

}  // namespace velta::api
