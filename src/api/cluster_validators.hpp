#pragma once
// GET /api/cluster/validators: the cached validator set joined with the peer registry and the
// local chain tip, one entry per validator in the set's order, this node marked `is_self`.
// Locks are taken one at a time (validator set, chain, peer shards), each awaited without a
// time-out; nothing is held while the reply is built.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/status_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"

namespace velta::api {

struct ClusterValidatorSources {
  StatusSources status;
  // The directory's cached set; nothing while no directory exists (an empty set is answered).
  std::function<validator::SharedSetLock()> validator_set;

  static ClusterValidatorSources process();
};

runtime::Task<http::Response> handle_cluster_validators(ClusterValidatorSources sources);

// Adds "GET /api/cluster/validators"; keeps a handler already given.
void add_cluster_validator_handlers(std::map<std::string, http::Handler>& handlers, ClusterValidatorSources sources);

}  // namespace velta::api
