#pragma once
// Node assembly: build_node turns the handles of the earlier start-up stages into a running
// consensus node and returns the Node record the start-up sequence keeps.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "crypto/keypair_file.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "storage/db_writer.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/slot_tick.hpp"

namespace velta::storage {
class Database;
class Store;
}
namespace velta::network {
class GossipNetworkGDP;
}
namespace velta::poh {
class PohService;
}
namespace velta::contract {
class ContractStore;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::node {

struct NodeConfig;
class NodeState;

struct Node {
  std::string node_id;
  std::shared_ptr<const crypto::KeyPair> validator_keypair;
  std::shared_ptr<const NodeConfig> config;
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<network::GossipNetworkGDP> gossip;
  std::shared_ptr<poh::PohService> poh_service;
  std::shared_ptr<NodeState> node_state;
  std::shared_ptr<contract::ContractStore> contract_storage;
  // Receiving end of the finalization events the forwarder feeds (capacity 100); it closes
  // once the forwarder has ended.
  std::shared_ptr<runtime::Channel<vornic::FinalizationEvent>> finalization_event_receiver;
  // Sending end of the slot ticks the BFT slot handler reads (capacity 1000). The channel
  // closes when the last copy goes, and sends fail once no slot handler holds the receiving end
  // (consensus disabled).
  std::shared_ptr<vornic::SlotTickChannel> consensus_sender;
};

// Errors: "Failed to create keys directory: {}", "Failed to load network config: {}", the peer
// manager's construction error. Everything it starts (commit pipeline, slot handler, vote
// actor, forwarder, cleanup, rehydration, the engine's own work) runs in `tasks`.
runtime::Task<Result<Node>> build_node(std::optional<std::string> config_path, storage::DbWriterSender writer,
                                       std::shared_ptr<storage::Database> database,
                                       std::shared_ptr<network::GossipNetworkGDP> gossip,
                                       std::shared_ptr<poh::PohService> poh_service,
                                       std::shared_ptr<contract::ContractStore> contract_storage,
                                       std::shared_ptr<blockchain::ChainLock> chain_state, runtime::TaskGroup& tasks);

}  // namespace velta::node
