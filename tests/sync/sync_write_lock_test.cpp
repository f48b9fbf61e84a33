// The sync appliers' write lock: try-locks with growing pauses on the task's clock, then the
// time-out error.
#include "sync/sync_write_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;

struct LockRig {
  LockRig() { runtime::use_test_clock(ctx, clock); }
  ~LockRig() { runtime::run_to_completion(ctx, tasks.stop()); }
  void advance(runtime::Duration by) { runtime::run_to_completion(ctx, clock->advance(by)); }
  void start(runtime::Duration timeout) {
    ASSERT_TRUE(tasks.try_spawn([](LockRig& rig, runtime::Duration t) -> runtime::Task<void> {
      auto acquired = co_await acquire_sync_write_lock(rig.chain, "apply_blocks initial", t);
      rig.outcome = acquired ? std::string("locked") : acquired.error();
    }(*this, timeout)));
    runtime::run_to_completion(ctx, []() -> runtime::Task<void> { co_return; }());
  }

  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  blockchain::ChainLock chain;
  std::optional<std::string> outcome;
};

TEST(SyncWriteLock, FreeLockIsTakenAtOnce) {
  LockRig rig;
  rig.start(1s);
  EXPECT_EQ(rig.outcome, "locked");
}

TEST(SyncWriteLock, WaitsInPausesUntilTheHolderLetsGo) {
  LockRig rig;
  auto held = rig.chain.try_write();
  rig.start(30s);
  rig.advance(500ms);
  EXPECT_FALSE(rig.outcome);
  held.reset();
  rig.advance(50ms);  // at most one pause of 50 ms
  EXPECT_EQ(rig.outcome, "locked");
}

TEST(SyncWriteLock, TimesOutWithTheSiteInTheError) {
  test_support::CapturedLog log;
  LockRig rig;
  auto held = rig.chain.try_write();
  rig.start(1s);
  rig.advance(990ms);
  EXPECT_FALSE(rig.outcome);
  rig.advance(100ms);
  EXPECT_EQ(rig.outcome, "Blockchain write lock timeout in apply_blocks initial");
  EXPECT_TRUE(log.contains("[SYNC LOCK] Blockchain write lock timeout in apply_blocks initial after"));
}

}  // namespace
}  // namespace velta::sync
