#include "startup/gossip_dispatch_startup.hpp"

#include <utility>

#include <algorithm>
#include <cstdlib>

#include "blockchain/store/block_requests.hpp"
#include "consensus/vote_gate.hpp"
#include "netparams/network.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "validator/directory.hpp"
#include "validator/delta_apply.hpp"
#include "validator/quic_validator_messages.hpp"
#include "validator/refresh_tasks.hpp"
#include "validator/stake.hpp"
#include "node/config.hpp"
#include "vornic/engine/auto_vote.hpp"
#include "vornic/engine/bft_status.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/validator_directory.hpp"
#include "network/block_handler.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_slot_query.hpp"
#include "network/singletons.hpp"
#include "startup/chain_hooks.hpp"
#include "startup/quic_stream_services.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "tx_fabric/quic_tx_intake.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/vote_admission.hpp"

namespace velta::startup {
namespace {

runtime::Task<network::EngineAccess> dispatch_engine_run(
    std::optional<runtime::Duration> wait, std::function<runtime::Task<void>(const network::EngineSession&)> work) {
  auto engine = vornic::global_vornic_engine();
  if (!engine) co_return network::EngineAccess::kNoEngine;
  std::optional<runtime::ReadGuard<vornic::VornicBft>> guard;
  if (wait) {
    guard = co_await runtime::read_lock_with_timeout(*engine, *wait);
    if (!guard) co_return network::EngineAccess::kTimedOut;
  } else {
    guard.emplace(co_await engine->read());
  }
  auto& bft = const_cast<vornic::VornicBft&>(**guard);
  network::EngineSession session;
  session.process_vote = [&bft](vornic::SignedVote vote) -> runtime::Task<Result<network::VoteOutcome>> {
    auto admitted = co_await vornic::process_vote(bft, std::move(vote), "udp_gossip");
    if (!admitted) co_return Err(admitted.error());
    co_return vote_outcome_of(*admitted);
  };
  session.import_proposal = [&bft](blockchain::Block block) { return vornic::import_proposal(bft, std::move(block)); };
  session.local_vote_stake = [&bft] { return vornic::local_vote_stake(bft); };
  session.auto_vote_for_slot = [&bft](std::uint64_t slot) {
    return vornic::auto_vote(bft, slot, std::nullopt);
  };
  session.cached_validators = [&bft]() -> runtime::Task<std::vector<network::ValidatorStake>> {
    const genesis::ValidatorSet set = co_await vornic::validator_set_snapshot(bft);
    std::vector<network::ValidatorStake> out;
    for (const auto& v : set.validators) out.push_back({v.public_key, v.stake});
    co_return out;
  };
  std::uint64_t finalized = co_await vornic::bft_finalized_slot(bft);
  session.finalized_slot = [finalized] { return finalized; };
  session.advance_finalized = [&bft](std::uint64_t slot, std::string hash) {
    return vornic::advance_bft_finalized_slot(bft, slot, hash, false);
  };
  co_await work(session);
  co_return network::EngineAccess::kRan;
}

// The stake the directory's cached set holds for a key text; nothing without a manager or a
// record.
runtime::Task<std::optional<std::uint64_t>> dispatch_cached_stake(std::string id) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return std::nullopt;
  auto guard = co_await manager->cached_set->read();
  for (const auto& v : guard->validators) {
    if (util::base58_encode(v.public_key) == id) co_return v.stake;
  }
  co_return std::nullopt;
}

// For the per-address limiter: never waits; 0 below the minimum stake.
std::optional<std::uint64_t> dispatch_cached_stake_now(std::string_view id) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) return std::nullopt;
  auto guard = manager->cached_set->try_read();
  if (!guard) return std::nullopt;
  for (const auto& v : (*guard)->validators) {
    if (util::base58_encode(v.public_key) == id) return v.stake >= staking::min_validator_stake() ? v.stake : 0;
  }
  return std::nullopt;
}

bool dispatch_consensus_eligible(std::uint64_t stake) {
  return stake != 0 && stake >= staking::min_validator_stake();
}

// Sets the stake of the cached record (marked online) or appends it; the previous stake.
runtime::Task<std::optional<std::optional<std::uint64_t>>> dispatch_cache_validator(std::string id,
                                                                                   std::uint64_t stake) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return std::nullopt;
  auto key = vornic::parse_validator_pubkey(id);
  if (!key) co_return std::nullopt;
  auto guard = co_await manager->cached_set->write();
  auto& list = guard->validators;
  std::optional<std::uint64_t> previous;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.public_key == *key; });
  if (it != list.end()) {
    previous = it->stake;
    it->stake = stake;
    it->is_online = true;
  } else {
    staking::ValidatorInfo added(*key, stake, true);
    list.push_back(added);
  }
  guard->total_stake = validator::sum_stake_at_or_above_threshold(list, staking::min_validator_stake());
  co_return std::optional<std::optional<std::uint64_t>>(previous);
}


// The directory's stake of a validator through the registry's hook; 0 without a directory.
std::function<runtime::Task<Result<std::uint64_t>>(std::string)> directory_stake_of(
    std::shared_ptr<network::PeerManager> peers) {
  return [peers](std::string id) -> runtime::Task<Result<std::uint64_t>> {
    auto directory = peers->hooks().validator_directory ? peers->hooks().validator_directory() : nullptr;
    if (!directory) co_return std::uint64_t{0};
    auto stake = co_await directory->validator_stake(std::move(id));
    co_return stake.value_or(0);
  };
}

}  // namespace

runtime::Task<bool> runtime_has_consensus_stake(std::string own_id) {
  if (validator::get_validator_set_manager()) {
    auto stake = co_await dispatch_cached_stake(own_id);
    if (stake && dispatch_consensus_eligible(*stake)) co_return true;
  }
  co_return dispatch_consensus_eligible(vornic::genesis_stake(own_id).value_or(0));
}

network::GossipDispatchServices node_gossip_dispatch_services(GossipDispatchBindings b) {
  network::GossipDispatchServices s;
  s.registry = b.peer_manager;
  s.own_node_id = [id = b.node_id] { return id; };
  s.own_key_text = b.own_key_text;
  s.has_consensus_stake = [id = b.node_id] { return runtime_has_consensus_stake(id); };
  s.cluster_id = netparams::cluster_identifier();
  s.finality_warn_due = [] { return consensus::slot_broadcast_warn_due(); };
  s.voter_stake = dispatch_cached_stake;
  s.genesis_stake = [](std::string_view id) { return vornic::genesis_stake(id); };
  s.cache_validator = dispatch_cache_validator;
  if (auto db = b.db) {
    s.ensure_registered = [db](std::string id) { return validator::ensure_validator_registered(db, std::move(id)); };
    s.override_stake = [db](std::string id, std::uint64_t stake) {
      return validator::guard_stake_override(db, std::move(id), stake);
    };
  }
  s.broadcast = [](network::GossipMessage m) { return network::broadcast_gossip(std::move(m)); };
  s.spawn = std::move(b.spawn);
  s.current_slot = []() -> std::optional<std::uint64_t> {
    auto manager = sync::global_slot_manager();
    if (!manager) return std::nullopt;
    return manager->current_slot();
  };
  s.advance_slot = [](std::uint64_t slot) {
    auto manager = sync::global_slot_manager();
    return manager && manager->sync_to_slot(slot);
  };
  s.persist_slot = [](std::uint64_t slot) { return sync::persist_slot_now(slot); };
  s.engine = dispatch_engine_run;
  s.route_transaction = tx_fabric::process_quic_tx_services().route_transaction;
  s.handle_proposed_block = network::handle_proposed_block;
  s.should_request_block = [](std::string_view h) { return blockchain::should_request_block(h); };
  s.note_block_requested = [](std::string_view h) { blockchain::mark_block_requested(h); };
  s.clear_block_in_flight = [](std::string_view h) { blockchain::clear_block_in_flight(h); };
  if (b.peer_manager) s.directory_stake = directory_stake_of(b.peer_manager);
  validator::wire_directory_gossip(s.apply_validator_add, s.mark_validator_seen, s.apply_validator_delta);
  return s;
}

std::shared_ptr<network::AdmissionServices> node_admission_services(
    GossipDispatchBindings b, network::StorageHandle storage, std::shared_ptr<const network::HandshakeContext> handshake,
    std::shared_ptr<const node::NodeConfig> config) {
  auto s = std::make_shared<network::AdmissionServices>();
  s->registry = b.peer_manager;
  s->storage = std::move(storage);
  s->handshake = std::move(handshake);
  s->own_id = b.node_id;
  if (const char* type = std::getenv("NODE_TYPE")) s->node_type = std::string(type);
  if (config) {
    s->node_role = config->node_role;
    s->is_validator = config->is_validator;
    s->disable_consensus = config->disable_consensus;
  }
  if (b.peer_manager) s->directory_stake = directory_stake_of(b.peer_manager);
  s->genesis_stake = [](std::string_view id) { return vornic::genesis_stake(id); };
  if (auto db = b.db) {
    s->ensure_registered = [db](std::string id) { return validator::ensure_validator_registered(db, std::move(id)); };
    s->override_stake = [db](std::string id, std::uint64_t stake) {
      return validator::guard_stake_override(db, std::move(id), stake);
    };
  }
  if (validator::get_validator_set_manager()) {
    s->refresh = []() -> runtime::Task<Status> {
      auto manager = validator::get_validator_set_manager();
      if (!manager) co_return Err(std::string("ValidatorSetManager not initialized"));
      co_return co_await validator::request_refresh(manager);
    };
  }
  s->current_slot = []() -> std::optional<std::uint64_t> {
    auto manager = sync::global_slot_manager();
    if (!manager) return std::nullopt;
    return manager->current_slot();
  };
  s->persisted_slot = [] { return sync::read_persisted_slot(); };
  s->seed_startup_slot = [](std::uint64_t slot) { return sync::seed_startup_slot(slot); };
  s->query_peer_slot = [own_id = b.node_id](std::shared_ptr<network::QuicConnection> connection, std::string peer_id) {
    network::SlotQueryServices query;
    query.own_id = [own_id] { return own_id; };
    return network::query_peer_slot(std::move(connection), std::move(peer_id), std::move(query));
  };
  s->spawn = std::move(b.spawn);
  return s;
}

std::shared_ptr<network::QuicGossipHandler> install_node_gossip_dispatch(GossipDispatchBindings bindings) {
  const std::string own_id = bindings.node_id;
  network::ip_qos_table().set_stake_lookup(dispatch_cached_stake_now);
  auto dispatcher = std::make_shared<network::GossipDispatcher>(node_gossip_dispatch_services(std::move(bindings)));
  network::install_gossip_dispatcher(dispatcher);
  return std::make_shared<network::QuicGossipHandler>(std::move(dispatcher), own_id);
}

}  // namespace velta::startup
