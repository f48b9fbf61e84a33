#include "validator/refresh_tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/refresh.hpp"
#include "validator/self_record.hpp"

namespace velta::validator {

namespace {

RefreshCycle refresh_tasks_default_cycle() {
  return [](std::shared_ptr<ValidatorSetManager> manager, std::shared_ptr<network::GossipNetworkGDP> gossip,
            bool startup) { return refresh_validator_set(std::move(manager), std::move(gossip), startup); };
}

}  // namespace

std::chrono::seconds validator_refresh_period() {
  const std::uint64_t secs = util::env_unsigned<std::uint64_t>("VALIDATOR_REFRESH_SECS", kDefaultRefreshSecs);
  // Beyond what a timer can hold the period falls back too.
  constexpr std::uint64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max()).count();
  return std::chrono::seconds(secs == 0 || secs > kMaxSecs ? kDefaultRefreshSecs : secs);
}

bool refresh_startup_flag(const ValidatorSetManager& manager) { return manager.uptime() < kStartupWindow; }

runtime::Task<Status> request_refresh(std::shared_ptr<ValidatorSetManager> manager, RefreshCycle cycle) {
  const bool startup = refresh_startup_flag(*manager);
  auto gossip = manager->gossip;
  auto run = cycle(std::move(manager), std::move(gossip), startup);
  auto result = co_await std::move(run);
  co_return result;
}

runtime::Task<Status> request_refresh(std::shared_ptr<ValidatorSetManager> manager) {
  auto run = request_refresh(std::move(manager), refresh_tasks_default_cycle());
  auto result = co_await std::move(run);
  co_return result;
}

namespace {

// Runs `step` (a callable giving a Task<void>) on every tick of an interval of `period`,
// awaiting it before the next tick is taken.
template <class Step>
runtime::Task<void> refresh_tasks_every(runtime::Duration period, Step step) {
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval timer(executor, period);
  for (;;) {
    auto tick = timer.tick();
    co_await std::move(tick);
    auto work = step();
    co_await std::move(work);
  }
}

runtime::Task<void> refresh_loop_cycle(std::shared_ptr<ValidatorSetManager> manager, RefreshCycle cycle) {
  auto refresh = request_refresh(std::move(manager), std::move(cycle));
  auto bounded = runtime::with_timeout(std::move(refresh), kRefreshCycleTimeout);
  auto outcome = co_await std::move(bounded);
  if (!outcome) {
    VLOG_ERROR(kLogTarget, "[VALIDATOR REFRESH LOOP] refresh timed out after {}s - skipping to next cycle",
               kRefreshCycleTimeout.count());
  } else if (const Status& status = *outcome; !status) {
    VLOG_WARN(kLogTarget, "[VALIDATOR REFRESH LOOP] refresh failed: {}", status.error());
  } else {
    VLOG_DEBUG(kLogTarget, "[VALIDATOR REFRESH LOOP] refresh completed successfully");
  }
}

}  // namespace

runtime::Task<void> validator_refresh_loop(std::shared_ptr<ValidatorSetManager> manager, RefreshCycle cycle) {
  auto loop = refresh_tasks_every(validator_refresh_period(), [manager, cycle] { return refresh_loop_cycle(manager, cycle); });
  co_await std::move(loop);
}

runtime::Task<void> validator_refresh_loop(std::shared_ptr<ValidatorSetManager> manager) {
  auto loop = validator_refresh_loop(std::move(manager), refresh_tasks_default_cycle());
  co_await std::move(loop);
}

runtime::Task<void> self_record_broadcast_task(std::shared_ptr<ValidatorSetManager> manager) {
  auto loop = refresh_tasks_every(kSelfRecordPeriod, [manager] { return broadcast_self_record(*manager, false); });
  co_await std::move(loop);
}

runtime::Task<void> report_validator_set_stability(const ValidatorSetManager& manager) {
  auto read = manager.get_validator_set();
  const ValidatorSet set = co_await std::move(read);
  const std::uint64_t min = consensus_min_stake();
  std::size_t online = 0;
  for (const auto& v : set.validators) {
    if (v.is_online && v.stake != 0 && v.stake >= min) ++online;
  }
  const std::size_t offline = set.validators.size() - online;
  if (!util::log::enabled(util::log::Level::info, kLogTarget)) co_return;
  VLOG_INFO(kLogTarget, "ValidatorSetStable epoch={} total={} online={} offline={} stake={} hash={}", set.epoch,
            set.validators.size(), online, offline, set.total_stake, validator_set_hash(set));
}

runtime::Task<void> validator_set_stability_report(std::shared_ptr<ValidatorSetManager> manager) {
  auto loop = refresh_tasks_every(kStabilityReportPeriod, [manager] { return report_validator_set_stability(*manager); });
  co_await std::move(loop);
}

void start_stability_monitor(runtime::TaskGroup& group, std::shared_ptr<ValidatorSetManager> manager) {
  group.try_spawn(validator_set_stability_report(std::move(manager)));
}

void start_refresh_tasks(runtime::TaskGroup& group, std::shared_ptr<ValidatorSetManager> manager) {
  group.try_spawn(self_record_broadcast_task(manager));
  group.try_spawn(validator_refresh_loop(std::move(manager)));
}

}  // namespace velta::validator
