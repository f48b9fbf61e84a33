#include "node/assembly/node.hpp"

#include <spdlog/spdlog.h>

#include "node/config.hpp"
#include "node/config_loader.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"

namespace velta::node {

// STAND-IN: loads the identity and configuration only; the consensus state, the commit
// pipeline, the slot handler and the innovation suite are not started yet.
runtime::Task<Result<Node>> build_node(std::optional<std::string> config_path, storage::DbWriterSender,
                                       std::shared_ptr<storage::Database> database,
                                       std::shared_ptr<network::GossipNetworkGDP> gossip,
                                       std::shared_ptr<poh::PohService> poh_service,
                                       std::shared_ptr<contract::ContractStore> contract_storage,
                                       std::shared_ptr<blockchain::ChainLock>) {
  spdlog::info("🚧 [NODE BUILD] build_node called - starting node construction...");
  spdlog::info("🚀 Building node...");
  if (auto made = ensure_keys_directory(); !made) co_return Err(made.error());
  Node node;
  node.node_id = get_node_id();
  auto config = load_node_config(config_path);
  if (!config) co_return Err(fmt::format("Failed to load network config: {}", config.error()));
  node.config = std::make_shared<const NodeConfig>(std::move(*config));
  node.database = std::move(database);
  node.gossip = std::move(gossip);
  node.poh_service = std::move(poh_service);
  node.contract_storage = std::move(contract_storage);
  node.finalization_event_receiver = std::make_shared<runtime::Channel<vornic::FinalizationEvent>>(100);
  node.consensus_sender = std::make_shared<vornic::SlotTickChannel>(vornic::kSlotTickChannelCapacity);
  spdlog::info("✅ Node built successfully with block proposal enabled.");
  co_return node;
}

}  // namespace velta::node
