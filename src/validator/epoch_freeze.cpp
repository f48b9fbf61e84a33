#include "validator/epoch_freeze.hpp"

#include <limits>

#include "blockchain/recent_blockhash.hpp"
#include "runtime/sync.hpp"
#include "staking/epoch_transition.hpp"
#include "staking/stake_records.hpp"
#include "sync/slot_manager.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"

namespace velta::validator {

namespace {

// Two transitions at once would read the same queue entries and credit releases twice.
runtime::Semaphore& epoch_transition_mutex() {
  static runtime::Semaphore mutex(1);
  return mutex;
}

}  // namespace

EpochStageHooks process_epoch_stage_hooks() {
  EpochStageHooks hooks;
  hooks.current_slot = []() -> std::optional<std::uint64_t> {
    auto slots = sync::global_slot_manager();
    if (!slots) return std::nullopt;
    return slots->current_slot();
  };
  if (blockchain::staking_atomic_activation_slot() == std::numeric_limits<std::uint64_t>::max()) {
    hooks.transition = [](std::uint64_t epoch) -> runtime::Task<Status> {
      auto staking = staking::GLOBAL_STAKING_MANAGER.get();
      if (!staking || !*staking) co_return Err(std::string("staking manager not initialized"));
      co_return co_await staking::apply_epoch_transition(**staking, epoch);
    };
  }
  return hooks;
}

runtime::Task<void> epoch_stage(ValidatorSetManager& manager, const EpochStageHooks& hooks) {
  std::optional<std::uint64_t> slot = hooks.current_slot ? hooks.current_slot() : std::nullopt;
  if (!slot) {
    auto guard = co_await manager.cached_set->read();
    const std::uint64_t epoch = guard->epoch;
    slot = epoch > std::numeric_limits<std::uint64_t>::max() / kSlotsPerStakingEpoch
               ? std::numeric_limits<std::uint64_t>::max()
               : epoch * kSlotsPerStakingEpoch;
  }
  const std::uint64_t staking_epoch = *slot / kSlotsPerStakingEpoch;

  auto permit = co_await epoch_transition_mutex().acquire();
  const std::uint64_t frozen = manager.last_frozen_epoch.load();
  if (frozen != 0 && staking_epoch <= frozen) co_return;

  if (hooks.transition) {
    auto applied = co_await hooks.transition(staking_epoch);
    if (applied) {
      VLOG_INFO(kLogTarget, "[EPOCH TRANSITION] Staking epoch transition completed for epoch {}", staking_epoch);
    } else {
      VLOG_WARN(kLogTarget, "[EPOCH TRANSITION] Staking epoch transition failed for epoch {}: {}", staking_epoch,
                applied.error());
    }
  }

  std::vector<ValidatorInfo> validators;
  std::uint64_t total = 0;
  {
    auto guard = co_await manager.cached_set->read();
    validators = guard->validators;
    total = guard->total_stake;
  }
  const std::size_t count = validators.size();
  {
    auto guard = co_await manager.epoch_snapshot->write();
    guard->validators = std::move(validators);
    guard->total_stake = total;
    guard->epoch = staking_epoch;
  }
  manager.last_frozen_epoch.store(staking_epoch);
  VLOG_INFO(kLogTarget, "[EPOCH SNAPSHOT] Froze validator set for epoch {} \u2014 {} validators, total_stake={}",
            staking_epoch, count, total);
}

}  // namespace velta::validator
