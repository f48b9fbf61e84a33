#include "startup/node_services.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "api/api_routes.hpp"
#include "api/eth_rpc/eth_endpoint.hpp"
#include "api/jsonrpc/jsonrpc_endpoint.hpp"
#include "api/production_status.hpp"
#include "api/onboarding_routes.hpp"
#include "crypto/ed25519.hpp"
#include "faucet/faucet_routes.hpp"
#include "faucet/faucet_state.hpp"
#include "api/ws_subscriptions/ws_connection.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/state/chain_notifications.hpp"
#include "blockchain/state/chain_state.hpp"
#include "api/route_frame.hpp"
#include "api/submit_route.hpp"
#include "api/sync_status_route.hpp"
#include "api/transaction_api_routes.hpp"
#include "blockchain/genesis_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/production/block_generation.hpp"
#include "blockchain/production/block_proposal.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "blockchain/execution/contract_simulation.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/store/block_lightweight.hpp"
#include "consensus/vote_actor.hpp"
#include "defi/defi_api.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/high_performance_http.hpp"
#include "network/http_relay.hpp"
#include "network/node_routes.hpp"
#include "network/vote_broadcast.hpp"
#include "network/peer_manager.hpp"
#include "network/singletons.hpp"
#include "poh/poh_service.hpp"
#include "runtime/task_group.hpp"
#include "security/enterprise_filters.hpp"
#include "startup/consensus_port.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "storage/ledger.hpp"
#include "sync/peer_status.hpp"
#include "sync/quorum_checkpoint.hpp"
#include "sync/slot_clock.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/submit_handler.hpp"
#include "util/log.hpp"
#include "vornic/engine/leader_vote.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/engine/quorum.hpp"

namespace velta::startup {
namespace {

namespace bp = blockchain::production;

constexpr const char* kNodeServicesTarget = "velta_blockchain::startup";
constexpr std::uint64_t kProductionSlotCapAhead = 10;

runtime::Task<Result<blockchain::Block, std::string>> node_services_propose(
    std::shared_ptr<const bp::ProposalServices> services, std::uint64_t slot) {
  auto proposing = bp::create_proposed_block_and_broadcast(slot, *services);
  auto proposed = co_await std::move(proposing);
  co_return proposed;
}

// The registered consensus manager's fork-choice best tip and the slot its block table records
// for it, read under the manager's read lock (500 ms).
runtime::Task<bp::ConsensusViewRead> node_services_consensus_view() {
  bp::ConsensusViewRead view;
  const consensus::ManagerHandle manager = consensus::get_global_consensus_manager();
  if (!manager) co_return view;
  view.manager_exists = true;
  auto reading = runtime::read_lock_with_timeout(*manager, std::chrono::milliseconds(500));
  auto guard = co_await std::move(reading);
  if (!guard) {
    VLOG_WARN(blockchain::kChainLogTarget,
              "[PARENT SELECT] ConsensusManager read timed out; using local/DB parent fallback");
    co_return view;
  }
  const consensus::ForkChoice& fork_choice = (*guard)->fork_choice;
  if (const auto& head = fork_choice.head_hash()) {
    const auto node = fork_choice.nodes().find(*head);
    view.best_tip = bp::ConsensusTip{*head, node == fork_choice.nodes().end() ? 0 : node->second.slot};
  }
  co_return view;
}

// The engine's import of this node's own block, under the engine's read lock.
runtime::Task<Status> node_services_import(vornic::EngineHandle engine, blockchain::Block block) {
  if (!engine) co_return Status{};
  auto guard = co_await engine->read();
  auto importing = vornic::import_proposal(const_cast<vornic::VornicBft&>(*guard), std::move(block));
  auto imported = co_await std::move(importing);
  co_return imported;
}

std::optional<Hash32> node_services_poh_hash(const std::shared_ptr<poh::PohService>& poh) {
  if (!poh) return std::nullopt;
  auto entry = poh::latest_poh_entry(*poh);
  if (!entry || entry->hash.size() != Hash32{}.size()) return std::nullopt;
  Hash32 hash{};
  std::copy(entry->hash.begin(), entry->hash.end(), hash.begin());
  return hash;
}

runtime::Task<Status> node_services_verify_block(std::shared_ptr<const storage::Database> database,
                                                 std::shared_ptr<blockchain::ChainLock> chain,
                                                 std::shared_ptr<const blockchain::BlockExecutionServices> execution,
                                                 blockchain::Block block) {
  auto validating = blockchain::validate_block_lightweight(std::move(block), *chain, database, *execution);
  auto validated = co_await std::move(validating);
  co_return validated;
}

// The process's WebSocket hub, made once; the chain's slot and block notifications and block
// execution's account changes are published into it from then on.
std::shared_ptr<api::SubscriptionHub> node_services_subscription_hub() {
  static const std::shared_ptr<api::SubscriptionHub> hub = [] {
    auto made = api::init_subscription_hub();
    blockchain::ChainNotificationHub chain;
    chain.slot = [](const blockchain::SlotNotification& n) { api::publish_slot_event(n.slot, n.parent, n.root); };
    chain.block = [](const blockchain::BlockNotification& n) {
      api::publish_block_event(n.slot, n.block_hash, n.parent_slot, n.transaction_count);
    };
    blockchain::set_chain_notification_hub(std::move(chain));
    blockchain::set_account_update_sink([](const blockchain::AccountUpdateEvent& e) {
      api::publish_program_event(e.account, e.target, e.balance, e.slot);
      api::publish_account_event(e.account, e.balance, e.slot);
    });
    return made;
  }();
  return hub;
}

// Contract simulations read the committed state and keep their writes to themselves.
runtime::Task<Result<api::ContractSimulationRun>> node_services_simulate_contract(transaction::Transaction tx,
                                                                                 std::uint64_t slot) {
  auto database = storage::global_database();
  if (!database) co_return Err(std::string("database is not open"));
  auto services = std::make_shared<const blockchain::BlockExecutionServices>(
      blockchain::node_block_execution_services(database, blockchain::global_blockchain_state()));
  auto running = blockchain::simulate_contract_tx(std::move(tx), slot, std::move(services));
  Result<blockchain::ContractSimulation> run = co_await std::move(running);
  if (!run) co_return Err(std::move(run).error());
  co_return api::ContractSimulationRun{std::move(run->logs), run->units_consumed};
}

network::NodeRouteInputs node_services_route_inputs(std::string security_file) {
  // EVM wrappers in blocks are checked against their raw transactions as the ingress does.
  blockchain::set_evm_wrapper_check([](const transaction::Transaction& tx) { return tx_fabric::verify_evm_wrapper(tx); });
  network::NodeRouteInputs tree;
  api::add_ws_route(tree.upgrades, node_services_subscription_hub());
  tree.security_file = std::move(security_file);
  tree.enterprise_admin = security::enterprise_admin_gate();
  api::ApiRouteInputs inputs;
  inputs.submit = tx_fabric::make_submit_transaction_handler();
  api::add_jsonrpc_route_handler(tree.handlers, std::make_shared<const api::RpcContext>(
                                                    api::RpcContext::process(inputs.submit)));
  api::eth::add_eth_route_handler(tree.handlers, std::make_shared<const api::eth::EthContext>(
                                                     api::eth::EthContext::process(inputs.submit)));
  inputs.reports.sync_check = []() -> runtime::Task<std::string> {
    auto checking = sync::peer_status_check(blockchain::global_blockchain_state(), network::try_get_peer_manager());
    auto status = co_await std::move(checking);
    co_return status.dump();
  };
  // User creation is funded by the faucet's treasury key pair, once start-up registered it.
  api::set_create_user_funding_provider([]() -> std::shared_ptr<const crypto::Ed25519KeyPair> {
    const faucet::FaucetKeypairBytes* bytes = faucet::faucet_treasury_keypair();
    if (bytes == nullptr) return nullptr;
    const crypto::Ed25519Seed seed(bytes->span().first<crypto::kEd25519SeedLen>());
    return std::make_shared<const crypto::Ed25519KeyPair>(crypto::ed25519_keypair_from_seed(seed));
  });
  faucet::add_faucet_route_handlers(tree.handlers, std::make_shared<const faucet::FaucetRouteServices>(
                                                       faucet::process_faucet_route_services(inputs.submit)));
  api::add_api_route_handlers(tree.handlers, std::move(inputs));
  api::TransactionApiInputs transaction_inputs;
  transaction_inputs.simulation.contract = node_services_simulate_contract;
  api::add_transaction_api_handlers(tree.handlers, std::move(transaction_inputs));
  if (auto defi_protocol = defi::defi_protocol_global()) defi::add_defi_route_handlers(tree.handlers, defi_protocol);
  tree.handlers.try_emplace("GET /production/status",
                            api::production_status_handler(production::kProductionSkipReasonNames));
  // The consensus relay routes, with the same services as the consensus port.
  tree.handlers.merge(network::consensus_relay_handlers(node_consensus_relay_services()));
  tree.extra_guards = network::consensus_relay_body_guards();
  tree.extra_guards.merge(api::api_route_guards());
  tree.extra_guards.merge(api::transaction_api_guards());
  return tree;
}

runtime::Task<http::RouteSet> node_services_route_tree(std::string security_file, runtime::TaskGroup& background) {
  co_return network::build_http_routes(node_services_route_inputs(std::move(security_file)), background);
}

// 503 while the node starts: the submission refusal for a submission, the state-unavailable
// reply for any other route.
http::Handler node_services_starting_answer(bool submission) {
  return [submission](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return submission ? api::submission_unavailable_response() : api::snapshot_unavailable_reply();
  };
}

// Every record of the registry: a peer is live with an open QUIC connection or a gossip
// address heard from within 45 s.
std::vector<production::PeerRecord> node_services_peer_records(network::PeerManager& peers) {
  std::vector<production::PeerRecord> records;
  const auto now = peers.now();
  peers.peers().for_each([&](const std::string& id, const network::PeerInfo& peer) {
    records.push_back({id, peer.validator_pubkey.value_or(std::string()), peer.is_connected(now)});
  });
  return records;
}

// The proposal hand-off's send: the node's gossip broadcast, its error as text.
runtime::Task<Status> node_services_gossip(network::GossipMessage message) {
  auto sending = network::broadcast_gossip(std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Err(sent.error().to_string());
  co_return Status{};
}

}  // namespace

production::ProductionDeps node_production_deps(const ProductionBindings& b) {
  blockchain::set_evm_wrapper_check([](const transaction::Transaction& tx) { return tx_fabric::verify_evm_wrapper(tx); });
  auto proposal = std::make_shared<bp::ProposalServices>();
  proposal->chain_state = b.chain;
  proposal->consensus_view = [] { return node_services_consensus_view(); };
  proposal->own_proposal = std::make_shared<bp::OwnProposalRecord>();
  proposal->start_self_healing = [tasks = b.tasks, engine = b.engine](bp::ParentSelectionRequests& requests) {
    // The catch-up driver does not exist yet: a targeted repair logs its failure.
    bp::start_self_healing_tasks(requests, consensus::get_global_consensus_manager(),
                                 [tasks](runtime::Task<void> task) { return tasks != nullptr && tasks->try_spawn(std::move(task)); },
                                 {}, engine);
  };
  proposal->clock_slot = [manager = b.slot_manager]() -> std::optional<std::uint64_t> {
    if (!manager) return std::nullopt;
    return manager->current_slot();
  };

  bp::GenerationServices& generation = proposal->generation;
  generation = bp::node_generation_services(b.database, b.chain);
  generation.node_id = b.node_id;
  if (b.validator_keypair) generation.identity = *b.validator_keypair;
  generation.production_slot_cap = []() -> std::optional<std::uint64_t> {
    auto wall = sync::wall_clock_slot();
    if (!wall) return std::nullopt;
    return *wall + kProductionSlotCapAhead;
  };
  generation.latest_poh_hash = [poh = b.poh] { return node_services_poh_hash(poh); };

  bp::HandoffServices& handoff = proposal->handoff;
  handoff.node_id = b.node_id;
  handoff.import_proposal = [engine = b.engine](blockchain::Block block) {
    return node_services_import(engine, std::move(block));
  };
  handoff.spawn_leader_vote = [engine = b.engine, tasks = b.tasks](std::uint64_t slot, Hash32 hash, Hash32 parent) {
    if (!engine || tasks == nullptr) return;
    if (!tasks->try_spawn(vornic::self_vote_hook(engine, slot, hash, parent))) {
      VLOG_WARN(kNodeServicesTarget, "Leader vote for slot {} could not be started", slot);
    }
  };
  handoff.relay_produced_block = [](blockchain::Block block) { network::relay_block_over_http(std::move(block)); };
  handoff.broadcast_gossip = [](network::GossipMessage message) { return node_services_gossip(std::move(message)); };

  production::ProductionDeps deps;
  deps.node_id = b.node_id;
  if (b.validator_keypair) {
    std::copy(b.validator_keypair->public_key.begin(), b.validator_keypair->public_key.end(), deps.my_key.begin());
  }
  deps.slot_manager = b.slot_manager;
  deps.chain = b.chain;
  deps.pending_transactions = []() -> std::uint64_t {
    const auto fabric = tx_fabric::global_tx_fabric();
    return fabric ? tx_fabric::fabric_pending_total(*fabric) : 0;
  };
  if (b.engine) {
    if (auto guard = b.engine->try_read()) deps.validator_set = (*guard)->validator_set;
  }
  std::shared_ptr<const bp::ProposalServices> shared = std::move(proposal);
  deps.create_proposed_block_and_broadcast = [shared](std::uint64_t slot) {
    return node_services_propose(shared, slot);
  };
  deps.slot_already_proposed = [](std::uint64_t slot) { return bp::PROPOSED_SLOTS().contains(slot); };
  deps.latest_stored_block = [database = b.database]() -> std::optional<blockchain::Block> {
    storage::LatestBlockSources sources;
    sources.ledger = storage::get_ledger_db();
    sources.main = database;
    auto latest = storage::get_latest_block(sources);
    if (!latest) return std::nullopt;
    return std::move(*latest);
  };
  deps.build_genesis_block = []() -> Result<blockchain::Block, std::string> {
    return blockchain::compute_genesis_hash();
  };
  deps.startup_sync_complete = [] { return sync::is_startup_sync_complete(); };
  if (b.peer_manager) {
    deps.peer_snapshot = [peers = b.peer_manager] { return std::optional(node_services_peer_records(*peers)); };
  }
  deps.pending_quorum_checkpoint = []() -> std::optional<production::PendingCheckpoint> {
    auto held = vornic::pending_quorum_snapshot_fast_forward();
    if (!held) return std::nullopt;
    return production::PendingCheckpoint{held->slot, held->hash, held->stake, held->total};
  };
  deps.clear_pending_quorum_checkpoint = [](std::uint64_t slot, const std::string& hash) {
    vornic::clear_quorum_snapshot_fast_forward(slot, hash);
  };
  deps.checkpoint_is_local_canonical = [chain = b.chain, database = b.database](std::uint64_t slot,
                                                                                const std::string& hash) {
    return sync::local_chain_contains_checkpoint(chain, database, slot, hash);
  };
  return deps;
}

void install_live_vote_verifier(std::shared_ptr<storage::Database> database,
                                std::shared_ptr<blockchain::ChainLock> chain) {
  if (!database || !chain) return;
  auto execution =
      std::make_shared<const blockchain::BlockExecutionServices>(blockchain::node_block_execution_services(database, chain));
  vornic::OwnVoteServices services;
  services.verify_block = [database, chain, execution](blockchain::Block block) {
    return node_services_verify_block(database, chain, execution, std::move(block));
  };
  network::VoteBroadcastServices votes;
  votes.relay_vote_http = network::relay_vote_over_http;
  services.broadcast = network::vote_broadcast_sender(std::move(votes));
  vornic::set_own_vote_services(std::move(services));
}

network::RouteTreeFactory node_route_tree_factory(std::string security_file) {
  return [security_file = std::move(security_file)](runtime::TaskGroup& background) {
    return node_services_route_tree(security_file, background);
  };
}

http::RouteSet starting_http_routes() {
  auto stand_ins = network::node_route_stand_ins(node_services_route_inputs({}), [](const std::string& key) {
    // /health is the early server's own route; /metrics answers from the start.
    if (key == "GET /health" || key == "GET /metrics") return http::Handler();
    return node_services_starting_answer(key == "POST /transactions/submit");
  });
  return network::early_http_routes(node_services_starting_answer(false), std::move(stand_ins));
}

}  // namespace velta::startup
