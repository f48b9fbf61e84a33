#include "runtime/abortable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "test_support.hpp"

namespace velta::runtime {
namespace {

// Waits for one value; `after` is set only when the wait completed normally.
Task<void> wait_then_mark(Channel<int>& ch, bool* dropped, bool* after) {
  test::DropFlag flag(dropped);
  co_await ch.recv();
  *after = true;
}

TEST(Abortable, AbortEndsTheTaskAtItsWaitAndRunsNothingAfterIt) {
  boost::asio::io_context ctx;
  Channel<int> gate;
  bool dropped = false;
  bool after = false;
  TaskGroup group(ctx.get_executor(), 4);
  auto job = make_abortable(wait_then_mark(gate, &dropped, &after));
  ASSERT_TRUE(group.try_spawn(std::move(job.task)));
  ctx.poll();
  EXPECT_FALSE(dropped);
  job.handle.abort();
  job.handle.abort();  // a second abort does nothing
  ctx.poll();
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(after);
  EXPECT_TRUE(job.handle.aborted());
  EXPECT_EQ(group.size(), 0u);
}

TEST(Abortable, ReleasingTheHandleLeavesTheTaskRunning) {
  boost::asio::io_context ctx;
  Channel<int> gate;
  bool dropped = false;
  bool after = false;
  TaskGroup group(ctx.get_executor(), 4);
  {
    auto job = make_abortable(wait_then_mark(gate, &dropped, &after));
    ASSERT_TRUE(group.try_spawn(std::move(job.task)));
  }
  ctx.poll();
  EXPECT_FALSE(dropped);
  ASSERT_TRUE(gate.try_send(1).has_value());
  ctx.poll();
  EXPECT_TRUE(after);
  EXPECT_EQ(group.size(), 0u);
}

TEST(Abortable, AnAbortBeforeTheStartAndAGroupStopBothEndIt) {
  boost::asio::io_context ctx;
  Channel<int> gate;
  bool dropped[2] = {false, false};
  bool after[2] = {false, false};
  TaskGroup group(ctx.get_executor(), 4);
  auto early = make_abortable(wait_then_mark(gate, &dropped[0], &after[0]));
  early.handle.abort();
  ASSERT_TRUE(group.try_spawn(std::move(early.task)));
  auto stopped = make_abortable(wait_then_mark(gate, &dropped[1], &after[1]));
  ASSERT_TRUE(group.try_spawn(std::move(stopped.task)));
  ctx.poll();
  EXPECT_FALSE(dropped[0]);  // never started
  EXPECT_EQ(group.size(), 1u);
  run_to_completion(ctx, group.stop());
  EXPECT_TRUE(dropped[1]);
  EXPECT_FALSE(after[0] || after[1]);
  EXPECT_FALSE(stopped.handle.aborted());
}

}  // namespace
}  // namespace velta::runtime
