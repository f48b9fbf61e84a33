#pragma once
// The running node's bindings that start-up hands to long-lived services: the neighbours of
// the block-production loop (proposal, proposed-slot set, stored latest block, genesis block),
// the full HTTP server's route tree with the API handlers and transaction submission, and
// what the early server answers for those routes meanwhile.
#include <memory>
#include <string>

#include "crypto/keypair_file.hpp"
#include "network/server_http.hpp"
#include "startup/production/production_deps.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::storage {
class Database;
}
namespace velta::poh {
class PohService;
}
namespace velta::network {
class PeerManager;
}

namespace velta::startup {

struct ProductionBindings {
  std::string node_id;  // base58 of the validator public key
  std::shared_ptr<const crypto::KeyPair> validator_keypair;
  std::shared_ptr<sync::SlotManager> slot_manager;
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<poh::PohService> poh;
  vornic::EngineHandle engine;
  // Owns the leader votes the hand-off starts; must outlive the production thread's use.
  runtime::TaskGroup* tasks = nullptr;
  // The peer registry the validator-peer gates read; null: no peer manager.
  std::shared_ptr<network::PeerManager> peer_manager;
};

// The production loop's dependencies for this node: proposals through parent selection,
// generation over the node's execution services and the hand-off into the engine with the
// leader's own vote, and the peer records of the registry for the validator-peer gates; the
// neighbours not built yet keep their documented answers.
production::ProductionDeps node_production_deps(const ProductionBindings& bindings);

// Installs the own-vote paths' body verifier (the lightweight validation with deterministic
// execution of a proposal on the local chain, over the node's execution services) and their
// vote send over the gossip network.
void install_live_vote_verifier(std::shared_ptr<storage::Database> database,
                                std::shared_ptr<blockchain::ChainLock> chain);

// The full server's route tree: the node routes with the API core's handlers and the REST
// transaction submission over the process ingress; the API security configuration is read
// from (or, when missing, written to) `security_file`.
network::RouteTreeFactory node_route_tree_factory(std::string security_file);

// The early server's routes while the node starts: /metrics, and every route the full server
// will serve (/health included) answering 503, a submission with the submission refusal
// (tx_fabric::submission_unavailable_reply), any other with the state-unavailable reply.
http::RouteSet starting_http_routes();

}  // namespace velta::startup
