#pragma once
// The epoch transition: applies every queued activation and deactivation of an epoch at or
// below E, moves the validators' totals by the net change, sweeps withdrawable stake, and
// credits released stake back to the delegators' accounts.
//
// Credits are durable together with the records that release them: the delegator's
// account is loaded, changed under its write lock, and its record goes into the same batch
// as the stake changes (deactivations with the queue application, withdrawable amounts
// with the sweep), sent to the write actor and acknowledged before the in-memory account,
// the balance cache and the dirty set are updated. A failed write changes nothing. Holds
// the staking-records lock throughout.
#include <cstdint>

#include "runtime/task.hpp"
#include "staking/stake_records.hpp"
#include "storage/db_writer.hpp"

namespace velta::staking {

runtime::Task<Status> apply_epoch_transition(const StakingManager& manager, std::uint64_t epoch);
// As above through `writer`; without one (nullptr) batches are written to the database directly.
runtime::Task<Status> apply_epoch_transition_via(const storage::DbWriterSender* writer, const StakingManager& manager,
                                                 std::uint64_t epoch);

}  // namespace velta::staking
