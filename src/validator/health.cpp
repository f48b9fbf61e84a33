#include "validator/health.hpp"

#include <limits>

#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/refresh_tasks.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::validator {

namespace {

// The compact records of `validators_cf` in key order; other values are skipped with a warning.
Result<std::vector<ValidatorInfo>> health_stored_validators(const storage::Store& db) {
  const auto cf = db.cf(storage::VALIDATORS_CF);
  if (!cf) return Err(fmt::format("Column family {} not found", storage::VALIDATORS_CF));
  std::vector<ValidatorInfo> out;
  auto cursor = db.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    auto decoded = staking::decode_validator_record(cursor.value());
    if (!decoded) {
      VLOG_WARN(kLogTarget, "[VALIDATOR LOAD] Unable to decode validator: {}", decoded.error().message);
      continue;
    }
    decoded->last_seen.reset();
    out.push_back(std::move(*decoded));
  }
  if (auto status = cursor.status(); !status) return Err(status.error());
  return out;
}

}  // namespace

std::uint64_t validator_health_min_count() { return util::env_unsigned<std::uint64_t>("VALIDATOR_HEALTH_MIN_COUNT", 1); }

bool validator_set_healthy(const ValidatorSet& set, std::uint64_t min_count) {
  return set.validators.size() >= min_count && set.total_stake != 0;
}

runtime::Task<Result<bool>> validator_health_check(ValidatorSetManager& manager,
                                                   const std::function<runtime::Task<Status>()>& refresh) {
  const std::uint64_t min_count = validator_health_min_count();
  auto reading = manager.get_validator_set();
  if (validator_set_healthy(co_await std::move(reading), min_count)) co_return false;
  VLOG_WARN(kLogTarget, "[VALIDATOR HEALTH] Detected under-populated validator cache; attempting recovery");
  if (refresh) {
    auto refreshed = co_await refresh();
    if (!refreshed) VLOG_WARN(kLogTarget, "[VALIDATOR HEALTH] Refresh attempt failed during recovery: {}", refreshed.error());
  }
  auto rereading = manager.get_validator_set();
  if (validator_set_healthy(co_await std::move(rereading), min_count)) {
    VLOG_INFO(kLogTarget, "[VALIDATOR HEALTH] Recovery succeeded via fresh network snapshot");
    co_return true;
  }
  if (!manager.db) co_return Err(fmt::format("Column family {} not found", storage::VALIDATORS_CF));
  auto read = [db = manager.db] { return health_stored_validators(*db); };
  auto restored = co_await runtime::run_blocking(std::move(read));
  if (!restored) co_return Err(restored.error());
  if (restored->empty()) {
    VLOG_WARN(kLogTarget, "[VALIDATOR LOAD] No validators found in database snapshot");
    co_return false;
  }
  const std::size_t count = restored->size();
  std::uint64_t total = 0;
  std::uint64_t epoch = 0;
  {
    auto guard = co_await manager.cached_set->write();
    ValidatorSet& set = *guard;
    set.validators = std::move(*restored);
    for (auto& v : set.validators) {
      const std::string text = util::base58_encode(v.public_key);
      const auto genesis = vornic::genesis_stake(text);
      if (!genesis || (v.stake == *genesis && v.slash_count == 0)) continue;
      VLOG_WARN(kLogTarget, "[GENESIS RESET] Restoring validator {} stake {} -> {}, slash_count {} -> 0",
                key_prefix(text, 12), v.stake, *genesis, v.slash_count);
      v.stake = *genesis;
      v.slash_count = 0;
    }
    set.total_stake = total_eligible_stake(set.validators);
    if (set.epoch != std::numeric_limits<std::uint64_t>::max()) ++set.epoch;
    total = set.total_stake;
    epoch = set.epoch;
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR LOAD] Restored {} validators from database (total_stake={}, epoch={}, genesis_resets={})",
            count, total, epoch, 0);
  co_return true;
}

runtime::Task<void> validator_health_task(std::shared_ptr<ValidatorSetManager> manager) {
  co_await runtime::sleep(kHealthCheckDelay);
  std::function<runtime::Task<Status>()> refresh = [manager]() { return request_refresh(manager); };
  auto checking = validator_health_check(*manager, refresh);
  auto checked = co_await std::move(checking);
  if (!checked) {
    VLOG_ERROR(kLogTarget, "[STARTUP RECOVERY] Failed: {}", checked.error());
  } else if (*checked) {
    VLOG_WARN(kLogTarget, "[STARTUP RECOVERY] Validator set restored from database during startup");
  } else {
    VLOG_INFO(kLogTarget, "[STARTUP CHECK] Validator set is healthy");
  }
}

}  // namespace velta::validator
