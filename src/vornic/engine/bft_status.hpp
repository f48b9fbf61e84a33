#pragma once
// Small questions asked of the BFT engine by status routes, sync, fork resolution, vote casting
// and the slot driver. Each takes an engine reference (obtained under the engine read lock by
// the caller) and reads one inner lock at a time, never a write side.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "genesis/genesis_records.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

// Limit of each lock wait of block_vote_stake.
inline constexpr auto kVoteStakeLockTimeout = std::chrono::milliseconds(200);

// The engine's finalized slot (waits for its lock without limit).
runtime::Task<std::uint64_t> bft_finalized_slot(VornicBft& engine);
// A copy of the finalized hash text recorded for `slot` (waits without limit).
runtime::Task<std::optional<std::string>> bft_finalized_hash(VornicBft& engine, std::uint64_t slot);

// (yes stake, total stake) for the block `block_hash` (64 characters: hex, else base58) at
// `slot`: each distinct validator's yes vote counted once with its eligible stake (saturating).
// Validators come from `manager_set` (the validator-set manager's cached set, when one exists)
// or else from the engine's list, each read within 200 ms. An undecodable hash or a vote pool
// not obtained within 200 ms gives (0, total).
runtime::Task<std::pair<std::uint64_t, std::uint64_t>> block_vote_stake(
    VornicBft& engine, std::uint64_t slot, const std::string& block_hash,
    runtime::RwLock<std::vector<genesis::ValidatorInfo>>* manager_set = nullptr);

}  // namespace velta::vornic
