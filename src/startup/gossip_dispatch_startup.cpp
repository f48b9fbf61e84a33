#include "startup/gossip_dispatch_startup.hpp"

#include <utility>

#include "blockchain/store/block_requests.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_egress.hpp"
#include "network/singletons.hpp"
#include "startup/chain_hooks.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "tx_fabric/quic_tx_intake.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/vote_admission.hpp"

namespace velta::startup {
namespace {

network::VoteOutcome dispatch_vote_outcome(vornic::VoteAdmission admission) {
  switch (admission) {
    case vornic::VoteAdmission::Accepted:
      return network::VoteOutcome::Recorded;
    case vornic::VoteAdmission::Duplicate:
      return network::VoteOutcome::Duplicate;
    case vornic::VoteAdmission::NotInCommittee:
      return network::VoteOutcome::NotInCommittee;
    case vornic::VoteAdmission::AncientDropped:
      return network::VoteOutcome::Ancient;
  }
  return network::VoteOutcome::Recorded;
}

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
    co_return dispatch_vote_outcome(*admitted);
  };
  co_await work(session);
  co_return network::EngineAccess::kRan;
}

// This node's stake as the broadcast's stake view sees it, against the minimum.
runtime::Task<bool> dispatch_has_consensus_stake() {
  auto network = network::try_get_gossip_network();
  auto view = network ? network->stake_view() : network::default_gossip_stake_view();
  co_return view ? co_await network::consensus_egress_allowed(*view) : false;
}

}  // namespace

network::GossipDispatchServices node_gossip_dispatch_services(GossipDispatchBindings b) {
  network::GossipDispatchServices s;
  s.registry = b.peer_manager;
  s.own_node_id = [id = b.node_id] { return id; };
  s.own_key_text = b.own_key_text;
  s.has_consensus_stake = dispatch_has_consensus_stake;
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
  s.handle_proposed_block = handle_proposed_block_stand_in;
  s.should_request_block = [](std::string_view h) { return blockchain::should_request_block(h); };
  s.note_block_requested = [](std::string_view h) { blockchain::mark_block_requested(h); };
  s.clear_block_in_flight = [](std::string_view h) { blockchain::clear_block_in_flight(h); };
  if (auto peers = b.peer_manager) {
    s.directory_stake = [peers](std::string id) -> runtime::Task<Result<std::uint64_t>> {
      auto directory = peers->hooks().validator_directory ? peers->hooks().validator_directory() : nullptr;
      if (!directory) co_return std::uint64_t{0};
      auto stake = co_await directory->validator_stake(std::move(id));
      co_return stake.value_or(0);
    };
  }
  return s;
}

std::shared_ptr<network::QuicGossipHandler> install_node_gossip_dispatch(GossipDispatchBindings bindings) {
  const std::string own_id = bindings.node_id;
  auto dispatcher = std::make_shared<network::GossipDispatcher>(node_gossip_dispatch_services(std::move(bindings)));
  network::install_gossip_dispatcher(dispatcher);
  return std::make_shared<network::QuicGossipHandler>(std::move(dispatcher), own_id);
}

}  // namespace velta::startup
