#pragma once
// Delegation and unstaking: each queues its change for the next epoch (slot / 172,800 + 1)
// and writes the record and the queue value in one batch; stake moves only at the epoch
// transition. Both hold the staking-records lock; the database work runs on the blocking pool.
#include <cstdint>

#include "runtime/task.hpp"
#include "staking/stake_records.hpp"

namespace velta::staking {

// Adds `amount` to the pair's pending activation (a new record when there is none).
// Errors: "STAKE_CF missing", the store's text, the record errors of context "delegate",
// "corrupt activation queue amount: expected 8 bytes, got {}".
runtime::Task<Status> schedule_delegation(const StakingManager& manager, PublicKey delegator, PublicKey validator,
                                          std::uint64_t amount, std::uint64_t slot);

// Marks up to `amount` of the active, not yet deactivating stake for release; a genesis
// validator's own stake keeps its genesis stake. Errors: "STAKE_CF missing", the store's
// text, "delegation not found", the record errors of context "begin_unstake", "nothing to
// unstake", "Cannot unstake below genesis foundational stake ...", "corrupt deactivation
// queue amount: expected 8 bytes, got {}".
runtime::Task<Status> begin_unstake(const StakingManager& manager, PublicKey delegator, PublicKey validator,
                                    std::uint64_t amount, std::uint64_t slot);

// The same on the calling thread, for callers that already hold the staking-records lock.
Status schedule_delegation_now(const StakingManager& manager, const PublicKey& delegator, const PublicKey& validator,
                               std::uint64_t amount, std::uint64_t slot);
Status begin_unstake_now(const StakingManager& manager, const PublicKey& delegator, const PublicKey& validator,
                         std::uint64_t amount, std::uint64_t slot);

}  // namespace velta::staking
