#pragma once
// The per-slot BFT task: for one admitted slot, marks the slot as the engine's current slot,
// copies the validator set, decides who leads, records that leader in `leader_schedule` (the
// first record of a slot stays), picks up the block proposed for the slot and hands the slot
// to the vote decision. The whole task runs under its deadline; at the deadline the work is
// cancelled where it waits, letting go of every lock it holds, and the permit goes back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "blockchain/block.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::vornic {

inline constexpr auto kBftValidatorListLockTimeout = std::chrono::milliseconds(100);
inline constexpr auto kBftProposalRetryDelay = std::chrono::milliseconds(50);

// What the handler hands to one task. The permit goes back when the record is destroyed.
struct BftSlotTaskLaunch {
  std::shared_ptr<runtime::Semaphore> permits;  // keeps the semaphore alive for the permit
  std::optional<runtime::SemaphorePermit> permit;
  std::uint64_t slot = 0;
  std::uint64_t task_timeout_ms = 0;
  std::uint64_t lock_timeout_ms = 0;
  std::uint64_t vote_lock_timeout_ms = 0;
  EngineHandle engine;
};

using AutoVoteFn =
    std::function<runtime::Task<void>(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal)>;

struct BftSlotTaskDeps {
  // The validator-snapshot channel's value; empty: the process-wide channel.
  std::function<SharedValidatorSnapshot()> validator_snapshot;
  // Empty (null): PROPOSED_BLOCKS.
  storage::ProposedBlocks* proposed = nullptr;
  // Empty: the engine's auto_vote.
  AutoVoteFn auto_vote;
};

// A millisecond setting as a duration, held below what the clock can add.
runtime::Duration bft_millis(std::uint64_t ms);

runtime::Task<void> run_bft_slot_task(BftSlotTaskLaunch launch, BftSlotTaskDeps deps = {});

}  // namespace velta::vornic
