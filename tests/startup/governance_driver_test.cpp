#include "startup/governance_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;

struct DriverRig {
  DriverRig() { runtime::use_test_clock(ctx, clock); }
  ~DriverRig() { runtime::run_to_completion(ctx, tasks.stop()); }

  void start() {
    GovernanceDriverSources s;
    s.current_slot = [this]() -> runtime::Task<std::uint64_t> {
      reads.push_back(clock->now() - start_time);
      if (reads.size() == 1 && first_cycle_takes > runtime::Duration::zero()) co_await runtime::sleep(first_cycle_takes);
      co_return 77;
    };
    s.snapshot = [this] { return snapshot; };
    s.min_stake = [] { return std::uint64_t{100}; };
    s.tick = [this](std::uint64_t slot, std::uint64_t total) {
      ticks.emplace_back(slot, total);
      return outcomes;
    };
    start_time = clock->now();
    ASSERT_TRUE(tasks.try_spawn(governance_driver_task(std::move(s))));
    ctx.poll();
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
  void with_stakes(std::vector<std::uint64_t> stakes) {
    auto list = std::make_shared<std::vector<genesis::ValidatorInfo>>();
    for (std::uint64_t stake : stakes) list->emplace_back(std::array<std::uint8_t, 32>{}, stake);
    snapshot = std::make_shared<vornic::ValidatorSnapshot>(vornic::ValidatorSnapshot{list, 0, 0});
  }

  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  runtime::Clock::time_point start_time;
  runtime::Duration first_cycle_takes = runtime::Duration::zero();
  vornic::SharedValidatorSnapshot snapshot;
  std::vector<governance::GovernanceOutcome> outcomes;
  std::vector<runtime::Duration> reads;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;
};

TEST(GovernanceDriver, NoSnapshotOrNoEligibleStakeCallsNothing) {
  test_support::CapturedLog log;
  DriverRig rig;
  rig.start();
  rig.advance(4s);
  EXPECT_EQ(rig.reads.size(), 2u);
  EXPECT_TRUE(rig.ticks.empty());
  rig.with_stakes({99, 50});
  rig.advance(4s);
  EXPECT_TRUE(rig.ticks.empty());
  EXPECT_FALSE(log.contains("[governance]"));
}

TEST(GovernanceDriver, TicksWithTheEligibleStakeAndLogsOutcomesInOrder) {
  test_support::CapturedLog log;
  DriverRig rig;
  rig.with_stakes({100, 99, 250});
  rig.outcomes = {{3, "Signaling", true, "hi"}, {1, "TreasurySpend", false, "queued: 5 -> bob"}};
  rig.start();
  ASSERT_EQ(rig.ticks.size(), 1u);
  EXPECT_EQ(rig.ticks[0], (std::pair<std::uint64_t, std::uint64_t>{77, 350}));
  const auto lines = log.messages();
  const std::vector<std::string> expected{
      "[governance] dispatched proposal 3 action=Signaling applied=true detail=hi",
      "[governance] dispatched proposal 1 action=TreasurySpend applied=false detail=queued: 5 -> bob"};
  EXPECT_EQ(lines, expected);
}

TEST(GovernanceDriver, ALongCycleSkipsToTheNextMultipleOfTheTick) {
  DriverRig rig;
  rig.with_stakes({100});
  rig.first_cycle_takes = 10s;
  rig.start();
  rig.advance(20s);
  const std::vector<runtime::Duration> expected{0s, 12s, 16s, 20s};
  EXPECT_EQ(rig.reads, expected);
  EXPECT_EQ(rig.ticks.size(), 4u);
}

}  // namespace
}  // namespace velta::startup
