#include "startup/governance_driver.hpp"

#include <boost/asio/this_coro.hpp>

#include "blockchain/state/chain_state.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "util/log.hpp"
#include "validator/quic_validator_messages.hpp"

namespace velta::startup {

GovernanceDriverSources process_governance_sources(std::shared_ptr<blockchain::ChainLock> chain) {
  GovernanceDriverSources sources;
  sources.current_slot = [chain]() -> runtime::Task<std::uint64_t> {
    auto guard = co_await chain->read();
    co_return guard->current_slot;
  };
  sources.snapshot = [] { return vornic::current_validator_snapshot(); };
  sources.min_stake = [] { return staking::min_validator_stake(); };
  sources.tick = [](std::uint64_t slot, std::uint64_t total_stake) {
    return governance::governance_engine().governance_tick(slot, total_stake);
  };
  return sources;
}

runtime::Task<void> governance_driver_task(GovernanceDriverSources sources) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Ticks fall on multiples of the period from the start; a cycle that overruns skips the
  // ticks it missed and waits for the next multiple still ahead.
  runtime::Clock::time_point next = runtime::now(executor);
  for (;;) {
    const runtime::Clock::time_point now = runtime::now(executor);
    if (next < now) {
      const auto missed = (now - next + kGovernanceTickPeriod - runtime::Duration(1)) / kGovernanceTickPeriod;
      next += kGovernanceTickPeriod * missed;
    }
    auto wait = runtime::sleep_until(next);
    co_await std::move(wait);
    next += kGovernanceTickPeriod;
    auto read_slot = sources.current_slot();
    const std::uint64_t slot = co_await std::move(read_slot);
    const vornic::SharedValidatorSnapshot snapshot = sources.snapshot();
    if (!snapshot || !snapshot->validators) continue;
    const std::uint64_t total = validator::sum_stake_at_or_above_threshold(*snapshot->validators, sources.min_stake());
    if (total == 0) continue;
    for (const governance::GovernanceOutcome& outcome : sources.tick(slot, total)) {
      VLOG_INFO("velta_blockchain::startup::tasks", "[governance] dispatched proposal {} action={} applied={} detail={}",
                outcome.proposal_id, outcome.action, outcome.applied, outcome.detail);
    }
  }
}

}  // namespace velta::startup
