#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "test_support.hpp"

namespace velta::runtime {
namespace {

using test::spawn;

Task<void> wait_forever(Channel<int>& ch, bool* dropped) {
  test::DropFlag flag(dropped);
  co_await ch.recv();
}

TEST(TaskGroup, RefusesBeyondItsBoundOrWaitsForRoom) {
  boost::asio::io_context ctx;
  Channel<int> gate;
  bool dropped[3] = {false, false, false};
  TaskGroup group(ctx.get_executor(), 2);
  EXPECT_TRUE(group.try_spawn(wait_forever(gate, &dropped[0])));
  EXPECT_TRUE(group.try_spawn(wait_forever(gate, &dropped[1])));
  EXPECT_FALSE(group.try_spawn(wait_forever(gate, &dropped[2])));
  EXPECT_EQ(group.size(), 2u);

  std::optional<bool> third;
  spawn(ctx, [&]() -> Task<void> { third = co_await group.spawn(wait_forever(gate, &dropped[2])); });
  ctx.poll();
  EXPECT_FALSE(third.has_value());  // waiting for room

  ASSERT_TRUE(gate.try_send(1).has_value());  // one task ends
  ctx.poll();
  EXPECT_EQ(third, std::optional<bool>(true));
  EXPECT_EQ(group.size(), 2u);

  run_to_completion(ctx, group.stop());
  EXPECT_EQ(group.size(), 0u);
}

// A group over a strand, spawned into from inside that strand or from a bare handler of the
// context: a task whose first step spawns into another such group must not take the context's
// hold a second time on this thread.
Task<void> spawn_into(TaskGroup* group, bool* started) {
  *started = group->try_spawn([]() -> Task<void> { co_return; }());
  co_return;
}

TEST(TaskGroup, ATaskOfAStrandGroupMaySpawnAgainAtOnce) {
  for (const bool from_strand : {true, false}) {
    SCOPED_TRACE(from_strand ? "from the strand" : "from the context");
    boost::asio::io_context ctx;
    auto strand = boost::asio::make_strand(ctx.get_executor());
    bool outer = false;
    bool inner = false;
    TaskGroup first(strand, 4);
    TaskGroup second(strand, 4);
    auto start = [&] { outer = first.try_spawn(spawn_into(&second, &inner)); };
    if (from_strand) {
      boost::asio::post(strand, start);
    } else {
      boost::asio::post(ctx, start);
    }
    ctx.poll();
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
    run_to_completion(ctx, first.stop());
    run_to_completion(ctx, second.stop());
  }
}

TEST(TaskGroup, StopCancelsAndJoinsEveryTaskThenRefusesNewOnes) {
  boost::asio::io_context ctx;
  Channel<int> never;
  bool dropped[4] = {false, false, false, false};
  TaskGroup group(ctx.get_executor(), 8);
  for (bool& flag : dropped) ASSERT_TRUE(group.try_spawn(wait_forever(never, &flag)));
  ctx.poll();
  for (bool flag : dropped) EXPECT_FALSE(flag);

  run_to_completion(ctx, group.stop());
  for (bool flag : dropped) EXPECT_TRUE(flag);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.stopped());
  bool late = false;
  EXPECT_FALSE(group.try_spawn(wait_forever(never, &late)));
  EXPECT_FALSE(run_to_completion(ctx, group.spawn(wait_forever(never, &late))));
}

TEST(TaskGroup, StopReleasesASpawnWaitingForRoom) {
  boost::asio::io_context ctx;
  Channel<int> never;
  bool dropped[2] = {false, false};
  TaskGroup group(ctx.get_executor(), 1);
  ASSERT_TRUE(group.try_spawn(wait_forever(never, &dropped[0])));
  std::optional<bool> waiting;
  spawn(ctx, [&]() -> Task<void> { waiting = co_await group.spawn(wait_forever(never, &dropped[1])); });
  ctx.poll();
  run_to_completion(ctx, group.stop());
  ctx.poll();
  EXPECT_EQ(waiting, std::optional<bool>(false));
  EXPECT_EQ(group.size(), 0u);
}

// The node's shutdown order gone wrong: a group whose runtime is torn down while a thread of
// another runtime still hands it work (a request handler's background task).
TEST(TaskGroup, RefusesTasksOnceItsContextHasShutDown) {
  auto rt = Runtime::create(RuntimeOptions{"group-test", 1, 1}).value();
  TaskGroup on_workers(rt->executor(), 4);
  // block_on's own context ends with the call.
  std::unique_ptr<TaskGroup> on_main;
  rt->block_on([&]() -> Task<void> {
    on_main = std::make_unique<TaskGroup>(co_await boost::asio::this_coro::executor, 4);
  }());
  rt->shutdown();

  Channel<int> never;
  bool started = false;
  for (TaskGroup* group : {&on_workers, on_main.get()}) {
    std::thread other([&] {
      EXPECT_FALSE(group->try_spawn(wait_forever(never, &started)));
      EXPECT_FALSE(run_to_completion(group->spawn(wait_forever(never, &started))));
    });
    other.join();
    EXPECT_EQ(group->size(), 0u);
  }
  EXPECT_FALSE(started);
}

TEST(TaskGroup, APanickingTaskIsReportedAndTheOthersGoOn) {
  auto rt = Runtime::create(RuntimeOptions{"group-test", 2, 2}).value();
  Channel<int> results;
  testing::internal::CaptureStderr();
  rt->block_on([&]() -> Task<void> {
    TaskGroup group(rt->executor(), 4);
    group.try_spawn([]() -> Task<void> {
      panic("task exploded");
      co_return;
    }());
    group.try_spawn([](Channel<int>& out) -> Task<void> { co_await out.send(7); }(results));
    EXPECT_EQ(co_await results.recv(), std::optional<int>(7));
    co_await group.stop();
  }());
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("?? CRITICAL ERROR: NODE PANIC DETECTED ??"), std::string::npos);
  EXPECT_NE(report.find("Message: task exploded\n"), std::string::npos);
  EXPECT_NE(report.find("task_group_test.cpp:"), std::string::npos);
}

}  // namespace
}  // namespace velta::runtime
