#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace velta::runtime {
namespace {

using namespace std::chrono_literals;
using test::spawn;

TEST(RwLock, TimedReadAgainstAHeldWriterTimesOutLogsTheSiteAndReturnsEmpty) {
  util::log::init_logging_once();
  RwLock<int> lock(5);
  auto writer = lock.try_write();
  ASSERT_TRUE(writer.has_value());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto guard = run_to_completion(read_lock_with_timeout(lock, 10ms, "unit-test-site"));
  std::fflush(nullptr);
  std::string logged = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_FALSE(guard.has_value());
  EXPECT_NE(logged.find("at unit-test-site"), std::string::npos) << logged;
  EXPECT_NE(logged.find("10ms"), std::string::npos) << logged;

  // The timed-out reader left the queue: once the writer is gone the lock is free at once.
  writer.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLock, TimedReadGetsTheLockWhenTheWriterLeavesBeforeTheDeadline) {
  boost::asio::io_context ctx;
  RwLock<int> lock(5);
  auto writer = lock.try_write();
  std::optional<int> seen;
  bool done = false;
  spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await read_lock_with_timeout(lock, 1h);
    if (guard) seen = **guard;
    done = true;
  });
  ctx.poll();
  EXPECT_FALSE(done);
  **writer = 6;
  writer.reset();
  ctx.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, std::optional<int>(6));
}

TEST(RwLock, FreeLockIsTakenWithoutWaitingForTheTimer) {
  RwLock<int> lock(1);
  // With an hour-long time-out, waiting for any timer would hang the test.
  auto read = run_to_completion(read_lock_with_timeout(lock, 1h, "free"));
  EXPECT_TRUE(read.has_value());
  read.reset();
  auto write = run_to_completion(write_lock_with_timeout(lock, 1h));
  EXPECT_TRUE(write.has_value());
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  boost::asio::io_context ctx;
  RwLock<std::vector<std::string>> lock;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader.has_value());
  std::vector<std::string> order;
  spawn(ctx, [&]() -> Task<void> {
    auto w = co_await lock.write();
    order.push_back("writer");
    co_await test::yield_now();  // hold the lock across a suspension
  });
  ctx.poll();
  spawn(ctx, [&]() -> Task<void> {
    auto r = co_await lock.read();
    order.push_back("late reader");
  });
  ctx.poll();
  EXPECT_FALSE(lock.try_read().has_value());  // a writer is waiting
  EXPECT_TRUE(order.empty());

  first_reader.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(RwLock, TimedOutWriterLetsTheReadersBehindItThrough) {
  boost::asio::io_context ctx;
  RwLock<int> lock(0);
  auto holder = lock.try_read();
  bool writer_timed_out = false;
  bool late_reader_in = false;
  spawn(ctx, [&]() -> Task<void> {
    auto w = co_await write_lock_with_timeout(lock, 10ms);
    writer_timed_out = !w.has_value();
  });
  ctx.poll();
  spawn(ctx, [&]() -> Task<void> {
    auto r = co_await lock.read();
    late_reader_in = true;
  });
  ctx.run();  // the writer's timer expires; the late reader then joins the first one
  EXPECT_TRUE(writer_timed_out);
  EXPECT_TRUE(late_reader_in);
  EXPECT_TRUE(holder.has_value());
}

TEST(Semaphore, PermitsAreServedInOrderAndComeBackWithTheirGuard) {
  boost::asio::io_context ctx;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    spawn(ctx, [&, i]() -> Task<void> {
      auto permit = co_await sem.acquire();
      order.push_back(i);
    });
  }
  ctx.poll();
  EXPECT_TRUE(order.empty());
  held.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TimedAcquireGivesUpAndReturnsEmpty) {
  Semaphore sem(0);
  auto permit = run_to_completion(acquire_with_timeout(sem, 5ms, "semaphore-test"));
  EXPECT_FALSE(permit.has_value());
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Sync, ManyTasksOnAMultiThreadRuntimeNeverDeadlock) {
  auto rt = Runtime::create(RuntimeOptions{"sync-test", 4, 4}).value();
  RwLock<long> counter(0);
  Semaphore gate(3);
  std::atomic<long> reads{0};
  Channel<int> done;
  constexpr int kTasks = 64, kRounds = 200;
  rt->block_on([&]() -> Task<void> {
    TaskGroup group(rt->executor(), kTasks);
    for (int t = 0; t < kTasks; ++t) {
      group.try_spawn([](int t, RwLock<long>& counter, Semaphore& gate, std::atomic<long>& reads,
                         Channel<int>& done) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          if ((i + t) % 4 == 0) {
            auto w = co_await counter.write();
            ++*w;
          } else if ((i + t) % 4 == 1) {
            auto permit = co_await gate.acquire();
            auto r = co_await counter.read();
            reads += (*r >= 0);
          } else if (auto r = co_await read_lock_with_timeout(counter, 1s, "contention")) {
            reads += (**r >= 0);
          }
        }
        co_await done.send(t);
      }(t, counter, gate, reads, done));
    }
    for (int t = 0; t < kTasks; ++t) co_await done.recv();
    co_await group.stop();
  }());
  EXPECT_EQ(*rt->block_on(counter.read()), static_cast<long>(kTasks) * kRounds / 4);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace velta::runtime
