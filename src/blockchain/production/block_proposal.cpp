#include "blockchain/production/block_proposal.hpp"

#include <chrono>

#include "blockchain/log_target.hpp"
#include "runtime/sync.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {

void log_self_healing_requests(const ParentSelectionRequests& requests) {
  for (const auto& reason : requests.rehydrate_reasons) {
    VLOG_INFO(kChainLogTarget, "[PARENT SELECT] consensus-manager rehydration requested ({}); no consensus manager runs",
              reason);
  }
  if (requests.repair) {
    VLOG_INFO(kChainLogTarget, "[PARENT SELECT] missing-parent repair requested ({}) for slot {}; not available yet",
              requests.repair->reason, requests.repair->target_slot);
  }
  if (requests.stale_finality_reset) {
    VLOG_INFO(kChainLogTarget, "[PARENT SELECT] stale-finality reset requested to slot {}; not available yet",
              requests.stale_finality_reset->second);
  }
  if (requests.self_heal != SelfHealTask::none) CM_REHYDRATE_IN_PROGRESS().store(false);
}

runtime::Task<Result<Block, std::string>> create_proposed_block_and_broadcast(std::uint64_t slot,
                                                                              const ProposalServices& services) {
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
  }
  if (requests.blocks_behind && services.set_blocks_behind) services.set_blocks_behind(*requests.blocks_behind);
  if (services.start_self_healing) {
    services.start_self_healing(requests);
  } else {
    log_self_healing_requests(requests);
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
  co_return co_await std::move(handing);
}

}  // namespace velta::blockchain::production
