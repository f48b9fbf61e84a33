#include "blockchain/production/block_proposal.hpp"

#include <chrono>

#include "blockchain/log_target.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {

runtime::Task<void> rehydrate_fork_choice(consensus::ManagerHandle manager, std::vector<consensus::ChainLink> materialized,
                                          std::string genesis, std::string done) {
  SingleFlightRelease release(CM_REHYDRATE_IN_PROGRESS());
  if (manager) {
    auto guard = co_await manager->write();
    if (!genesis.empty()) guard->replace_placeholder_genesis(genesis);
    guard->rebuild_fork_choice_cache(materialized);
    if (genesis.empty()) {
      VLOG_INFO(kChainLogTarget, "{}", done);
    } else {
      VLOG_DEBUG(kChainLogTarget, "{}", done);
    }
  }
}

void start_self_healing_tasks(ParentSelectionRequests& requests, const consensus::ManagerHandle& manager,
                              const SelfHealSpawner& spawn, ParentRepairServices repair, vornic::EngineHandle engine) {
  auto start = [&](std::vector<consensus::ChainLink> links, std::string genesis, std::string done) {
    if (!spawn || !spawn(rehydrate_fork_choice(manager, std::move(links), std::move(genesis), std::move(done)))) {
      CM_REHYDRATE_IN_PROGRESS().store(false, std::memory_order_release);
    }
  };
  for (const auto& reason : requests.rehydrate_reasons) {
    bool expected = false;
    if (!CM_REHYDRATE_IN_PROGRESS().compare_exchange_strong(expected, true)) {
      VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] CM rehydrate already in progress; reason={}", reason);
      continue;
    }
    start(requests.materialized,
          {}, fmt::format("[PARENT SELECT] CM rehydrate from local materialized chain complete ({})", reason));
  }
  switch (requests.self_heal) {
    case SelfHealTask::none:
      break;
    case SelfHealTask::stale_tip_rehydration:
      start(std::move(requests.materialized), {}, "[PARENT SELECT] Stale-tip CM rehydrate complete.");
      break;
    case SelfHealTask::parent_mismatch_rehydration:
      start(std::move(requests.materialized), {},
            "[PARENT SELECT] CM rehydrate from local materialized chain complete (selected parent differs from local tip)");
      break;
    case SelfHealTask::genesis_self_heal:
      start(std::move(requests.materialized), requests.local_genesis, "[PARENT SELECT] Deferred self-heal complete.");
      break;
  }
  if (requests.repair) {
    if (!repair.spawn) repair.spawn = spawn;
    RepairRequest& r = *requests.repair;
    repair_missing_parent(repair, r.local_tip_slot, r.target_slot, std::move(r.target_hash), std::move(r.reason));
  }
  if (requests.stale_finality_reset) {
    auto& [tip_hash, tip_slot] = *requests.stale_finality_reset;
    if (spawn) {
      (void)spawn(reset_stale_finality_pointers(manager, std::move(engine), std::move(tip_hash), tip_slot,
                                                std::string(kStaleFinalityResetReason)));
    }
  }
}

void OwnProposalRecord::record(std::uint64_t slot, std::string hash) {
  std::lock_guard lock(mutex_);
  latest_ = Entry{slot, std::move(hash)};
}

std::optional<OwnProposalRecord::Entry> OwnProposalRecord::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

namespace {

enum class OwnProposalState { pending, stored, passed };

// Stored once the chain indexes it; else passed once the chain's finality is at or above its
// slot (it will not be stored). A busy chain counts as pending.
OwnProposalState own_proposal_state(ChainLock& chain, const OwnProposalRecord::Entry& own) {
  auto guard = chain.try_read();
  if (!guard) return OwnProposalState::pending;
  if ((*guard)->block_index_by_hash().contains(own.hash)) return OwnProposalState::stored;
  return (*guard)->finalized_slot >= own.slot ? OwnProposalState::passed : OwnProposalState::pending;
}

// Until the node's previous proposal is stored and fed to fork choice, the fork-choice tip and
// the local tip are still its parent: a block built now would be its sibling, which the node
// itself then refuses to vote for. Waits for both at most kOwnProposalSettleLimit, then goes on.
runtime::Task<void> await_own_proposal_stored(const ProposalServices& services, std::uint64_t slot) {
  const auto own = services.own_proposal->latest();
  if (!own || own->slot >= slot) co_return;
  for (std::chrono::milliseconds waited{0};; waited += kOwnProposalSettlePoll) {
    const OwnProposalState state = own_proposal_state(*services.chain_state, *own);
    if (state == OwnProposalState::passed) co_return;
    if (state == OwnProposalState::stored) {
      if (!services.consensus_view) co_return;
      auto reading = services.consensus_view();
      const ConsensusViewRead view = co_await std::move(reading);
      if (!view.manager_exists || (view.best_tip && view.best_tip->hash == own->hash)) co_return;
    }
    if (waited >= kOwnProposalSettleLimit) {
      VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] Own proposal for slot {} not settled after {} ms; proposing slot {}",
                 own->slot, waited.count(), slot);
      co_return;
    }
    co_await runtime::sleep(kOwnProposalSettlePoll);
  }
}

}  // namespace

runtime::Task<Result<Block, std::string>> create_proposed_block_and_broadcast(std::uint64_t slot,
                                                                              const ProposalServices& services) {
  if (services.own_proposal && services.chain_state) {
    co_await await_own_proposal_stored(services, slot);
  }
  ConsensusViewRead cm;
  if (services.consensus_view) {
    auto reading = services.consensus_view();
    cm = co_await std::move(reading);
  }
  ParentSelectionInput input;
  input.slot = slot;
  input.cm_exists = cm.manager_exists;
  input.cm_tip = cm.best_tip;
  input.blocks_behind = services.blocks_behind ? services.blocks_behind() : 0;
  input.recorded_tip_slot = HIGHEST_BLOCK_SLOT.load();
  input.settings = services.settings ? services.settings() : parent_selection_settings();

  ParentSelectionRequests requests;
  Result<ParentChoice, std::string> choice = Err(std::string());
  {
    std::optional<ChainReadGuard> guard;
    if (services.chain_state) {
      guard = services.chain_state->try_read();
      if (!guard) {
        auto waiting = runtime::read_lock_with_timeout(*services.chain_state, std::chrono::milliseconds(250));
        guard = co_await std::move(waiting);
      }
    }
    if (!guard) {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Blockchain snapshot busy for slot {}; skipping proposal to avoid building on a parent "
                "that does not match local state",
                slot);
      co_return Err(std::string("Blockchain snapshot busy - skipping state-unsafe production"));
    }
    choice = choose_parent(**guard, input, MISSING_CM_TIP_TRACKER(), CM_REHYDRATE_IN_PROGRESS(), requests);
    if (requests.wants_rehydration()) {
      requests.materialized.reserve((*guard)->chain.size());
      for (const auto& b : (*guard)->chain) requests.materialized.push_back({b.hash, b.previous_hash, b.slot});
    }
  }
  if (requests.blocks_behind && services.set_blocks_behind) services.set_blocks_behind(*requests.blocks_behind);
  if (services.start_self_healing) {
    services.start_self_healing(requests);
  } else {
    start_self_healing_tasks(requests, nullptr, {});
  }
  if (!choice) co_return Err(std::move(choice).error());
  const ParentChoice parent = std::move(choice).value();

  std::optional<std::uint64_t> raise;
  if (auto guard = check_parent_slot_guard(slot, parent, services.clock_slot ? services.clock_slot() : std::nullopt, raise);
      !guard) {
    if (raise && services.raise_clock_to) services.raise_clock_to(*raise);
    co_return Err(std::move(guard).error());
  }

  const auto started = std::chrono::steady_clock::now();
  auto generating = generate_block_for_slot(slot, parent.index, parent.hash, services.chain_state, services.generation);
  auto generated = co_await std::move(generating);
  auto handing = hand_off_generated_block(std::move(generated), started, services.handoff);
  auto handed = co_await std::move(handing);
  if (handed && services.own_proposal) services.own_proposal->record(slot, handed->hash);
  co_return handed;
}

}  // namespace velta::blockchain::production
