#include "startup/validator_broadcast_tasks.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/validator_set_broadcast.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::startup {

namespace {

constexpr std::string_view kBroadcastTarget = "velta_blockchain";

}  // namespace

ValidatorBroadcastHooks process_validator_broadcast_hooks() {
  ValidatorBroadcastHooks hooks;
  hooks.manager = [] { return validator::get_validator_set_manager(); };
  hooks.broadcast = [](const genesis::ValidatorSet& set) { return validator::broadcast_validator_set(set); };
  hooks.chain_set = []() -> validator::SharedSetLock {
    auto engine = vornic::global_vornic_engine();
    if (!engine) return nullptr;
    auto guard = engine->try_read();
    return guard ? (*guard)->validator_set : nullptr;
  };
  return hooks;
}

std::chrono::seconds validator_broadcast_period() {
  const std::uint64_t secs = util::env_unsigned<std::uint64_t>("VALIDATOR_BROADCAST_SECS", kDefaultValidatorBroadcastSecs);
  return std::chrono::seconds(secs == 0 ? kDefaultValidatorBroadcastSecs : secs);
}

runtime::Task<void> startup_validator_broadcast(ValidatorBroadcastHooks hooks) {
  co_await runtime::sleep(kStartupBroadcastDelay);
  auto manager = hooks.manager ? hooks.manager() : nullptr;
  if (!manager) {
    VLOG_WARN(kBroadcastTarget, "[BOOTSTRAP BROADCAST] VSM not ready; skipping startup snapshot");
    co_return;
  }
  auto reading = manager->get_validator_set();
  const genesis::ValidatorSet snapshot = co_await std::move(reading);
  if (hooks.broadcast) co_await hooks.broadcast(snapshot);
  VLOG_INFO(kBroadcastTarget, "[BOOTSTRAP BROADCAST] Startup validator snapshot broadcast EMITTED ({} validators)",
            snapshot.validators.size());
}

runtime::Task<void> periodic_validator_broadcast(ValidatorBroadcastHooks hooks) {
  std::uint64_t cycle = 0;
  while (cycle < kPeriodicBroadcastLimit) {
    co_await runtime::sleep(kPeriodicBroadcastDelay);
    ++cycle;
    auto manager = hooks.manager ? hooks.manager() : nullptr;
    if (!manager) {
      VLOG_WARN(kBroadcastTarget, "[PERIODIC BROADCAST] VSM not available");
      continue;
    }
    auto reading = manager->get_validator_set();
    genesis::ValidatorSet snapshot = co_await std::move(reading);
    const validator::SharedSetLock validator_set = hooks.chain_set ? hooks.chain_set() : nullptr;
    std::optional<runtime::ReadGuard<genesis::ValidatorSet>> chain;
    if (validator_set) chain.emplace(co_await validator_set->read());
    const std::vector<genesis::ValidatorInfo> none;
    for (const auto& v : chain ? (*chain)->validators : none) {
      const bool known = std::any_of(snapshot.validators.begin(), snapshot.validators.end(),
                                     [&](const genesis::ValidatorInfo& s) { return s.public_key == v.public_key; });
      if (known) continue;
      snapshot.validators.push_back(v);
      const std::string text = util::base58_encode(v.public_key);
      VLOG_INFO(kBroadcastTarget, "[GENESIS BROADCAST] Added genesis validator {} to broadcast (stake: {})",
                validator::key_prefix(text, 12), v.stake);
    }
    snapshot.total_stake = validator::total_eligible_stake(snapshot.validators);
    if (hooks.broadcast) co_await hooks.broadcast(snapshot);
    VLOG_WARN(kBroadcastTarget, "[PERIODIC BROADCAST #{}/{}] Sent validator set ({} validators, total_stake: {})", cycle,
              kPeriodicBroadcastLimit, snapshot.validators.size(), snapshot.total_stake);
  }
  VLOG_INFO(kBroadcastTarget, "[PERIODIC BROADCAST] Completed {} broadcasts, task ending", cycle);
}

runtime::Task<void> validator_cache_broadcast(validator::SharedSetLock validator_set, ValidatorBroadcastHooks hooks) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, validator_broadcast_period());
  while (true) {
    co_await interval.tick();
    genesis::ValidatorSet copy;
    {
      auto guard = co_await validator_set->read();
      copy = *guard;
    }
    if (copy.validators.empty()) {
      VLOG_ERROR(kBroadcastTarget,
                 "[BROADCAST BLOCKED] Refusing to broadcast corrupted validator set ({} validators < {} minimum). "
                 "Auto-recovery will restore from database.",
                 0, 1);
      continue;
    }
    if (hooks.broadcast) co_await hooks.broadcast(copy);
  }
}

}  // namespace velta::startup
