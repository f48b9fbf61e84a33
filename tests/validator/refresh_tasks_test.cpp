#include "validator/refresh_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using namespace std::chrono_literals;
using test::info;
using test::kMin;

TEST(RefreshTasks, RefreshPeriodFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 60}, {"0", 60},  {"abc", 60}, {"", 60},  {"+", 60},
      {"-5", 60},         {"+30", 30}, {"30", 30},  {" 30", 60}, {"18446744073709551616", 60},
  };
  for (const auto& [value, secs] : cases) {
    test_support::ScopedEnv env("VALIDATOR_REFRESH_SECS", value);
    EXPECT_EQ(validator_refresh_period(), std::chrono::seconds(secs)) << value.value_or("unset");
  }
}

TEST(RefreshTasks, StartupFlagForTheFirstThirtySeconds) {
  util::FakeMonotonicClock clock(util::MonotonicClock::time_point(std::chrono::hours(1)));
  util::ScopedMonotonicClock scoped(clock);
  auto manager = std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  std::vector<bool> flags;
  RefreshCycle cycle = [&](std::shared_ptr<ValidatorSetManager>, std::shared_ptr<network::GossipNetworkGDP>,
                           bool startup) -> runtime::Task<Status> {
    flags.push_back(startup);
    co_return Err("boom");
  };
  clock.advance(29'999ms);
  auto first = runtime::run_to_completion(request_refresh(manager, cycle));
  EXPECT_EQ(first.error(), "boom");
  clock.advance(1ms);
  EXPECT_FALSE(runtime::run_to_completion(request_refresh(manager, cycle)));
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

// The loop on a private context with a paused test clock, with a cycle that records when it
// starts and then takes `cycle_time`.
struct LoopWorld {
  explicit LoopWorld(runtime::Duration cycle_time_) : cycle_time(cycle_time_) {
    runtime::use_test_clock(ctx, clock);
  }
  ~LoopWorld() {
    tasks.cancel_all();
    ctx.poll();
  }
  void start() {
    RefreshCycle cycle = [this](std::shared_ptr<ValidatorSetManager>, std::shared_ptr<network::GossipNetworkGDP>,
                                bool) { return run_cycle(this); };
    EXPECT_TRUE(tasks.try_spawn(validator_refresh_loop(manager, std::move(cycle))));
    ctx.poll();
  }
  static runtime::Task<Status> run_cycle(LoopWorld* world) {
    auto ex = co_await boost::asio::this_coro::executor;
    world->starts.push_back(runtime::now(ex) - world->origin);
    co_await runtime::sleep(world->cycle_time);
    co_return world->outcome;
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }

  test_support::ScopedEnv env{"VALIDATOR_REFRESH_SECS", std::nullopt};
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::Clock::time_point origin = clock->now();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  std::shared_ptr<ValidatorSetManager> manager =
      std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  runtime::Duration cycle_time;
  Status outcome;
  std::vector<runtime::Duration> starts;
};

TEST(RefreshLoop, ACycleOverFiftySecondsIsCutOff) {
  LoopWorld world(70s);
  test_support::CapturedLog log("debug");
  world.start();
  EXPECT_EQ(world.starts, (std::vector<runtime::Duration>{0s}));  // the first cycle runs at once
  world.advance(49s);
  EXPECT_FALSE(log.contains("timed out"));
  world.advance(1s);
  EXPECT_EQ(log.count("[VALIDATOR REFRESH LOOP] refresh timed out after 50s - skipping to next cycle"), 1U);
  world.advance(10s);
  EXPECT_EQ(world.starts, (std::vector<runtime::Duration>{0s, 60s}));
}

TEST(RefreshLoop, OutcomesAreLoggedAndTheLoopGoesOn) {
  LoopWorld world(1s);
  world.outcome = Err("Column family validators_cf missing");
  test_support::CapturedLog log("debug");
  world.start();
  world.advance(1s);
  EXPECT_TRUE(log.contains("[VALIDATOR REFRESH LOOP] refresh failed: Column family validators_cf missing"));
  world.outcome = Status{};
  world.advance(60s);
  EXPECT_TRUE(log.contains("[VALIDATOR REFRESH LOOP] refresh completed successfully"));
  EXPECT_EQ(world.starts, (std::vector<runtime::Duration>{0s, 60s}));
}

TEST(RefreshTasks, StabilityReportEveryTenSeconds) {
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  auto lock = std::make_shared<SetLock>(
      ValidatorSet{{info(1, kMin, true), info(2, kMin - 1, true), info(3, kMin, false)}, 2 * kMin, 4});
  auto manager = std::make_shared<ValidatorSetManager>(nullptr, lock, nullptr);
  const std::string hash = validator_set_hash(*lock->try_read().value());
  test_support::CapturedLog log("info");
  {
    runtime::TaskGroup tasks(ctx.get_executor(), 1);
    start_stability_monitor(tasks, manager);
    ctx.poll();
    const std::string line = "ValidatorSetStable epoch=4 total=3 online=1 offline=2 stake=" +
                             std::to_string(2 * kMin) + " hash=" + hash;
    EXPECT_EQ(log.count(line), 1U);
    runtime::run_to_completion(ctx, clock->advance(10s));
    EXPECT_EQ(log.count(line), 2U);
    tasks.cancel_all();
    ctx.poll();
  }
}

}  // namespace
}  // namespace velta::validator
