#pragma once
// The consensus port: a small HTTP server on the HTTP port plus one that serves only the
// consensus relay routes, and the relay services the node gives those routes on both ports.
#include <chrono>
#include <memory>

#include "network/consensus_relay_routes.hpp"
#include "network/high_performance_http.hpp"
#include "runtime/task.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

inline constexpr auto kConsensusPortRetry = std::chrono::seconds(2);

// Binds `address` (retried every `retry` for ever while it fails) and serves `routes` on it for
// the rest of the process.
runtime::Task<void> serve_consensus_port(network::BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                         runtime::Duration retry = kConsensusPortRetry);

// The relay services of the running node, built once: the node's defaults, with the
// process-wide proposed-block intake (network::handle_proposed_block).
std::shared_ptr<const network::ConsensusRelayServices> node_consensus_relay_services();

// The node's HTTP vote and block relays, their tasks in a group of their own on `executor`'s
// runtime; installed process-wide (network::install_http_relay).
void install_node_http_relay(std::shared_ptr<runtime::TaskGroup> tasks);

}  // namespace velta::startup
