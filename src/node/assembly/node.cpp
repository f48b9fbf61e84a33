#include "node/assembly/node.hpp"

#include <boost/asio/this_coro.hpp>

#include "node/assembly/consensus_state.hpp"
#include "node/assembly/innovations.hpp"
#include "node/assembly/node_state.hpp"
#include "node/assembly/shred_execution_adapter.hpp"
#include "node/config.hpp"
#include "node/config_loader.hpp"
#include "node/log_target.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_store.hpp"
#include "runtime/task_group.hpp"
#include "commit_pipeline/commit_pipeline.hpp"
#include "util/cpu_count.hpp"
#include "util/log.hpp"
#include "vornic/bft_slot_handler.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::node {
namespace {

// The validator set every consensus component shares, seeded with the genesis validators.
ValidatorSetHandle node_shared_validator_set() {
  genesis::ValidatorSet set;
  for (const auto& id : vornic::genesis_validator_ids()) {
    auto key = vornic::parse_validator_pubkey(id);
    if (!key) continue;
    const std::uint64_t stake = vornic::genesis_stake(id).value_or(0);
    set.validators.emplace_back(*key, stake);
    set.total_stake += stake;
  }
  return std::make_shared<runtime::RwLock<genesis::ValidatorSet>>(std::move(set));
}

}  // namespace

runtime::Task<Result<Node>> build_node(std::optional<std::string> config_path, storage::DbWriterSender writer,
                                       std::shared_ptr<storage::Database> database,
                                       std::shared_ptr<network::GossipNetworkGDP> gossip,
                                       std::shared_ptr<poh::PohService> poh_service,
                                       std::shared_ptr<contract::ContractStore> contract_storage,
                                       std::shared_ptr<blockchain::ChainLock> chain_state, runtime::TaskGroup& tasks) {
  VLOG_INFO(kLogTarget, "🚧 [NODE BUILD] build_node called - starting node construction...");
  VLOG_INFO(kLogTarget, "🚀 Building node...");
  if (auto made = ensure_keys_directory(); !made) co_return Err(made.error());

  Node node;
  node.node_id = get_node_id();
  node.validator_keypair = std::make_shared<const crypto::KeyPair>(clone_node_keypair());

  auto config = load_node_config(config_path);
  if (!config) co_return Err(fmt::format("Failed to load network config: {}", config.error()));
  node.config = std::make_shared<const NodeConfig>(std::move(*config));

  // Named first: GCC 12 destroys the temporaries of a co_await expression twice.
  std::shared_ptr<storage::Store> store = database ? database->db_handle() : nullptr;
  auto loading = network::load_peers(std::move(store), network::PeerClock::now());
  auto stored_peers = co_await std::move(loading);
  auto peer_manager = std::make_shared<network::PeerManager>(node.config, node.validator_keypair);
  peer_manager->peers().clear();
  for (auto& [id, record] : stored_peers) peer_manager->peers().insert_or_assign(id, std::move(record));

  auto validator_set = node_shared_validator_set();
  {
    auto guard = co_await chain_state->write();
    VLOG_INFO(kLogTarget, "🔗 [NODE BUILD] Shared validator set at {} (every consensus component holds this set)",
              static_cast<const void*>(validator_set.get()));
  }

  auto adapter = ShredExecutionAdapter::create(database, chain_state, contract_storage, kShredExecutionQueueCapacity,
                                               tasks);
  if (!adapter) co_return Err(std::move(adapter).error());

  ConsensusState consensus = co_await init_consensus_state(database, peer_manager, std::move(writer), validator_set,
                                                           chain_state, contract_storage, *adapter, tasks);
  VLOG_INFO(kLogTarget, "🧩 ShredExecutionAdapter initialized");

  node.database = std::move(database);
  node.gossip = std::move(gossip);
  node.poh_service = std::move(poh_service);
  node.node_state = consensus.node_state;
  node.contract_storage = std::move(contract_storage);
  commit_pipeline::spawn_commit_pipeline(commit_pipeline::NodeHandle{chain_state, node.database, node.contract_storage},
                                     tasks);

  if (!node.config->disable_consensus) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (!vornic::spawn_bft_slot_handler(executor, tasks, consensus.engine, consensus.slot_tick_receiver)) {
      VLOG_ERROR(kLogTarget, "BFT slot handler could not be started");
    }
  } else {
    VLOG_INFO(kLogTarget, "[CONSENSUS DISABLED] Skipping VornicBft slot handler - RPC fullnode mode");
  }
  consensus.slot_tick_receiver.reset();

  start_innovation_suite(innovation_cells(), InnovationConfig::defaults(util::available_cpus()), node.node_id,
                         node.validator_keypair->public_key);

  VLOG_INFO(kLogTarget, "✅ Node built successfully with block proposal enabled.");
  node.finalization_event_receiver = std::move(consensus.finalization_receiver);
  node.consensus_sender = std::move(consensus.slot_tick_sender);
  co_return node;
}

}  // namespace velta::node
