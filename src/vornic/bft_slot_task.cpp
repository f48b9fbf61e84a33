#include "vornic/bft_slot_task.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "vornic/engine/auto_vote.hpp"
#include "vornic/leader.hpp"
#include "vornic/leader_schedule.hpp"

namespace velta::vornic {
namespace {

// About ten years: far beyond any setting, far below what the clock can add.
constexpr std::uint64_t kBftMaxMillis = 315'360'000'000ULL;

runtime::Task<void> bft_slot_work(const BftSlotTaskLaunch& launch, const BftSlotTaskDeps& deps) {
  const std::uint64_t slot = launch.slot;
  VLOG_DEBUG(kEngineLogTarget, "[BFT SLOT] Acquiring read lock for slot {}", slot);
  auto main_guard = co_await runtime::read_lock_with_timeout(*launch.engine, bft_millis(launch.lock_timeout_ms));
  if (!main_guard) {
    VLOG_ERROR(kEngineLogTarget, "[BFT TIMEOUT] Failed to acquire BFT read lock for slot {} after {}ms", slot,
               launch.lock_timeout_ms);
    co_return;
  }
  if (slot % 50 == 0) VLOG_INFO(kEngineLogTarget, "[BFT LOCK ACQUIRED] slot={}", slot);
  VLOG_DEBUG(kEngineLogTarget, "[BFT SLOT] Acquired read lock for slot {}", slot);
  // The engine's fields carry their own locks; the engine lock is held for reading only.
  auto& engine = const_cast<VornicBft&>(**main_guard);
  if (engine.current_slot) engine.current_slot->exchange(slot);
  LeaderKey own_key{};
  if (engine.own_validator_key) own_key = engine.own_validator_key->public_key;

  std::vector<genesis::ValidatorInfo> validators;
  std::string vset_ptr;
  SharedValidatorSnapshot snapshot = deps.validator_snapshot ? deps.validator_snapshot() : current_validator_snapshot();
  if (snapshot && snapshot->validators && !snapshot->validators->empty()) {
    validators = *snapshot->validators;
    vset_ptr = "published";
  } else {
    std::optional<runtime::ReadGuard<genesis::ValidatorSet>> list;
    if (engine.validator_set) {
      list = co_await runtime::read_lock_with_timeout(*engine.validator_set, kBftValidatorListLockTimeout);
    }
    if (!list) {
      VLOG_WARN(kEngineLogTarget, "[BFT SLOT] Validator snapshot unavailable for slot {}; skipping this tick", slot);
      co_return;
    }
    validators = (*list)->validators;
    vset_ptr = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(engine.validator_set.get()));
  }

  const auto own = std::find_if(validators.begin(), validators.end(),
                                [&](const genesis::ValidatorInfo& v) { return v.public_key == own_key; });
  const bool self_in = own != validators.end();
  const std::uint64_t self_stake = self_in ? staking::effective_stake(own->stake) : 0;
  const LeaderDecision decision = select_leader_for_slot(slot, validators, own_key);
  if (decision.eligible_count < 5 || slot % 50 == 0) {
    VLOG_DEBUG(kEngineLogTarget, "[BFT SLOT] slot={} poh={} vset_ptr={} total={} eligible={} self_in={} self_stake={}",
              slot, slot, vset_ptr, validators.size(), decision.eligible_count, self_in, self_stake);
  }
  const std::shared_ptr<storage::Database> db = engine.db;
  main_guard.reset();
  VLOG_DEBUG(kEngineLogTarget, "[BFT SLOT] Released main read lock for slot {}", slot);

  storage::ProposedBlocks& proposed = deps.proposed ? *deps.proposed : storage::PROPOSED_BLOCKS();
  std::optional<blockchain::Block> proposal = storage::try_first_proposed_block(proposed, slot);
  if (!proposal) {
    co_await runtime::sleep(kBftProposalRetryDelay);
    proposal = storage::try_first_proposed_block(proposed, slot);
  }

  if (!decision.leader) {
    VLOG_WARN(kEngineLogTarget, "[LEADER] no eligible validators slot={} total={} self_in={} self_stake={}", slot,
              validators.size(), self_in, self_stake);
  } else {
    const std::string leader_text = util::base58_encode(*decision.leader);
    const bool is_self = *decision.leader == own_key;
    VLOG_DEBUG(kEngineLogTarget, "[LEADER] slot={} leader={} self={} elig={} total={}", slot, leader_text, is_self,
              decision.eligible_count, validators.size());
    if (db) {
      auto record = [db, slot, leader_text] { return record_slot_leader(*db, slot, leader_text); };
      if (auto st = co_await runtime::run_blocking(std::move(record)); !st) {
        VLOG_WARN(kEngineLogTarget, "[LEADER SCHEDULE] persist fail slot {}: {}", slot, st.error());
      }
    }
    if (is_self) {
      VLOG_DEBUG(kEngineLogTarget, "[LEADER SHORT-CIRCUIT] Skipping inline proposal build for slot {} (handled centrally)",
                 slot);
    }
  }

  auto vote_guard = co_await runtime::read_lock_with_timeout(*launch.engine, bft_millis(launch.vote_lock_timeout_ms));
  if (!vote_guard) {
    VLOG_WARN(kEngineLogTarget, "[BFT VOTE TIMEOUT] Failed to acquire BFT read lock for voting phase slot {}", slot);
    co_return;
  }
  auto& voting_engine = const_cast<VornicBft&>(**vote_guard);
  if (deps.auto_vote) {
    co_await deps.auto_vote(voting_engine, slot, std::move(proposal));
  } else {
    co_await auto_vote(voting_engine, slot, std::move(proposal));
  }
}

}  // namespace

runtime::Duration bft_millis(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kBftMaxMillis)));
}

runtime::Task<void> run_bft_slot_task(BftSlotTaskLaunch launch, BftSlotTaskDeps deps) {
  const std::uint64_t slot = launch.slot;
  if (slot % 50 == 0) VLOG_INFO(kEngineLogTarget, "[BFT TASK START] slot={}", slot);
  auto finished = co_await runtime::with_timeout(bft_slot_work(launch, deps), bft_millis(launch.task_timeout_ms));
  if (!finished) {
    VLOG_ERROR(kEngineLogTarget, "[BFT DEADLOCK DETECTED] Slot {} task timed out after {}ms! Permit reclaimed.", slot,
               launch.task_timeout_ms);
  }
}

}  // namespace velta::vornic
