#pragma once
// The one-shot start-up check of the validator set: 5 s after start, a set with fewer entries
// than VALIDATOR_HEALTH_MIN_COUNT (default 1) or no stake is repaired, first by one refresh,
// then by restoring the compact records of `validators_cf` (other values are skipped) with
// every genesis validator back at its genesis stake in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::validator {

inline constexpr auto kHealthCheckDelay = std::chrono::seconds(5);

// VALIDATOR_HEALTH_MIN_COUNT (unsigned grammar, 0 allowed); 1 when unset or invalid.
std::uint64_t validator_health_min_count();
bool validator_set_healthy(const ValidatorSet& set, std::uint64_t min_count);

// True when the check repaired the set. Error: "Column family validators_cf not found" or the
// read error of a stored entry.
runtime::Task<Result<bool>> validator_health_check(ValidatorSetManager& manager,
                                                   const std::function<runtime::Task<Status>()>& refresh);

// Sleeps 5 s, checks with request_refresh as the recovery refresh, logs the outcome.
runtime::Task<void> validator_health_task(std::shared_ptr<ValidatorSetManager> manager);

}  // namespace velta::validator
