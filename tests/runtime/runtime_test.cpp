#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/closing_channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "test_support.hpp"

namespace velta::runtime {
namespace {

struct ThreadFacts {
  std::string name;
  std::size_t stack_size = 0;
};

ThreadFacts this_thread_facts() {
  ThreadFacts facts;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  facts.name = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &facts.stack_size);
    pthread_attr_destroy(&attr);
  }
  return facts;
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheNameAndStackSize) {
  constexpr std::size_t kStack = std::size_t{16} << 20;
  auto rt = Runtime::create(RuntimeOptions{"velta-worker", 2, 4, kStack}).value();
  auto [worker, blocking] = rt->block_on([&]() -> Task<std::pair<ThreadFacts, ThreadFacts>> {
    TaskGroup group(rt->executor(), 1);
    auto [tx, rx] = oneshot<std::pair<ThreadFacts, ThreadFacts>>();
    group.try_spawn([](OneShotSender<std::pair<ThreadFacts, ThreadFacts>> tx) -> Task<void> {
      auto on_worker = this_thread_facts();
      auto on_pool = co_await run_blocking([] { return this_thread_facts(); });
      tx.send({on_worker, on_pool});
    }(std::move(tx)));
    auto facts = co_await rx.recv();
    co_await group.stop();
    co_return facts.value();
  }());
  EXPECT_EQ(worker.name, "velta-worker");
  EXPECT_EQ(worker.stack_size, kStack);
  EXPECT_EQ(blocking.name, "velta-worker");
  EXPECT_EQ(blocking.stack_size, kStack);
  EXPECT_LE(rt->blocking_pool().thread_count(), 4u);
}

TEST(Runtime, ZeroThreadCountsPanicBeforeAnyThreadStarts) {
  try {
    (void)Runtime::create(RuntimeOptions{"x", 0, 1});
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Worker threads cannot be set to 0");
  }
  try {
    (void)Runtime::create(RuntimeOptions{"x", 1, 0});
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Max blocking threads cannot be set to 0");
  }
}

TEST(Runtime, BlockOnRunsTheRootTaskOnTheCallingThreadAndSpawnedWorkOnWorkers) {
  auto rt = Runtime::create(RuntimeOptions{"root-test", 2, 2}).value();
  auto caller = std::this_thread::get_id();
  auto [root_thread, worker_thread] = rt->block_on([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    EXPECT_EQ(Runtime::current(), rt.get());
    TaskGroup group(rt->executor(), 1);
    auto [tx, rx] = oneshot<std::thread::id>();
    group.try_spawn([](OneShotSender<std::thread::id> tx) -> Task<void> {
      tx.send(std::this_thread::get_id());
      co_return;
    }(std::move(tx)));
    auto worker = co_await rx.recv();
    co_await group.stop();
    co_return std::make_pair(std::this_thread::get_id(), worker.value());
  }());
  EXPECT_EQ(root_thread, caller);
  EXPECT_NE(worker_thread, caller);
}

TEST(Runtime, AHandlerThatThrowsOnAWorkerIsReportedAndTheWorkerGoesOn) {
  auto rt = Runtime::create(RuntimeOptions{"throw-test", 1, 1}).value();
  testing::internal::CaptureStderr();
  boost::asio::post(rt->executor(), [] { throw std::runtime_error("handler failed"); });
  auto [tx, rx] = oneshot<int>();
  boost::asio::post(rt->executor(), [tx = std::make_shared<OneShotSender<int>>(std::move(tx))] { tx->send(1); });
  EXPECT_EQ(rt->block_on(rx.recv()), std::optional<int>(1));
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Message: handler failed\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Location: unknown:0\n"), std::string::npos) << report;
}

TEST(RunBlocking, ResumesOnTheCallersExecutorWithTheResultOrTheException) {
  auto caller = std::this_thread::get_id();
  run_to_completion([&]() -> Task<void> {
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    co_await run_blocking([] {});
    EXPECT_EQ(std::this_thread::get_id(), caller);

    bool thrown = false;
    try {
      co_await run_blocking([]() -> int { throw std::invalid_argument("bad input"); });
    } catch (const std::invalid_argument& e) {
      thrown = std::string(e.what()) == "bad input";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }());
}

TEST(BlockingPool, GrowsLazilyUpToItsLimitAndQueuesTheRest) {
  BlockingPool pool(2, ThreadOptions{"pool-test", 0});
  EXPECT_EQ(pool.thread_count(), 0u);
  Channel<int> started;
  Channel<int> release;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      (void)started.try_send(int{i});
      (void)run_to_completion(release.recv());
    }));
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  (void)run_to_completion(started.recv());
  (void)run_to_completion(started.recv());
  EXPECT_EQ(started.size(), 0u);  // two jobs wait in the queue for a free thread
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(release.try_send(int{i}).has_value());
  (void)run_to_completion(started.recv());
  (void)run_to_completion(started.recv());
  EXPECT_EQ(pool.thread_count(), 2u);
  pool.shutdown(std::chrono::seconds(10));
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(BlockingPool, ShutdownWaitsOnlyAsLongAsConfiguredForAStuckJob) {
  std::promise<void> release;
  auto stuck = release.get_future().share();
  auto rt = Runtime::create(RuntimeOptions{"stuck-test", 1, 1, std::size_t{8} << 20, std::chrono::milliseconds(0)}).value();
  std::promise<void> started;
  ASSERT_TRUE(rt->blocking_pool().submit([&started, stuck] {
    started.set_value();
    stuck.wait();
  }));
  started.get_future().wait();
  // Destroying the runtime must not wait again, beyond the configured wait, for the job.
  auto destroyed = std::async(std::launch::async, [&rt] { rt.reset(); });
  const bool prompt = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  destroyed.wait();
  EXPECT_TRUE(prompt);
}

TEST(DedicatedThread, RunsItsMainTaskOnANamedThreadWithItsOwnRuntime) {
  auto [tx, rx] = oneshot<std::pair<std::string, std::string>>();
  auto sender = std::make_shared<OneShotSender<std::pair<std::string, std::string>>>(std::move(tx));
  Channel<int> hold;
  bool dropped = false;
  auto thread = DedicatedThread::start(RuntimeOptions{"block-production", 2, 2},
                                       [&, sender]() -> Task<void> {
                                         auto own = this_thread_facts().name;
                                         auto* rt = Runtime::current();
                                         auto worker = co_await run_blocking([] { return this_thread_facts().name; });
                                         sender->send({own, rt != nullptr ? worker : std::string()});
                                         struct Flag {
                                           bool* d;
                                           ~Flag() { *d = true; }
                                         } flag{&dropped};
                                         co_await hold.recv();  // until stopped
                                       })
                    .value();
  auto names = run_to_completion(rx.recv());
  ASSERT_TRUE(names.has_value());
  // The kernel keeps 15 bytes of a thread name.
  EXPECT_EQ(names->first, "block-productio");
  EXPECT_EQ(names->second, "block-productio");
  thread->request_stop();
  thread->join();
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace velta::runtime

namespace velta::runtime {
namespace {

TEST(Runtime, PrimitivesOutlivingTheRuntimeLeaveItsSuspendedTasksAlone) {
  auto channel = std::make_unique<Channel<int>>();
  auto lock = std::make_unique<RwLock<int>>(0);
  auto writer = lock->try_write();
  Channel<int> ready;
  std::unique_ptr<TaskGroup> group;
  std::unique_ptr<TaskGroup> sleepers;
  {
    auto rt = Runtime::create(RuntimeOptions{"outlive-test", 1, 1}).value();
    group = std::make_unique<TaskGroup>(rt->executor(), 2);
    sleepers = std::make_unique<TaskGroup>(rt->executor(), 1);
    sleepers->try_spawn([](Channel<int>& ready) -> Task<void> {
      co_await ready.send(0);
      co_await sleep(std::chrono::hours(1));  // dropped with the runtime's timer queue
    }(ready));
    group->try_spawn([](Channel<int>& ready, Channel<int>& ch) -> Task<void> {
      co_await ready.send(1);
      co_await ch.recv();
    }(ready, *channel));
    group->try_spawn([](Channel<int>& ready, RwLock<int>& lock) -> Task<void> {
      co_await ready.send(2);
      co_await lock.read();
    }(ready, *lock));
    for (int i = 0; i < 3; ++i) rt->block_on(ready.recv());
  }
  // The tasks were suspended in the primitives when the runtime went away.
  group.reset();    // cancelling tasks of a dead context posts nothing
  sleepers.reset();  // its task went down with the context
  writer.reset();   // grants the waiting reader
  channel.reset();  // abandons the waiting receiver
  lock.reset();
  SUCCEED();
}

// The root task of block_on returns while tasks it spawned on its own context are still there:
// one parked on a channel, another (holding the channel's last sender) queued to run. Dropping
// them closes the channel and wakes the parked one while the context is being torn down.
void block_on_returns_over_a_busy_context() {
  ::alarm(10);  // a deadlock ends the child with SIGALRM instead of hanging the test
  auto rt = Runtime::create(RuntimeOptions{"teardown-test", 1, 1}).value();
  rt->block_on([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // A first wait on the context before any task is spawned, as start-up does.
    auto first = std::make_shared<Channel<int>>();
    std::thread([first] { (void)first->try_send(0); }).detach();
    co_await first->recv();
    auto* group = new TaskGroup(ex, 2);  // left standing, as the node leaves its service tasks
    auto ends = closing_channel<int>(1);
    group->try_spawn([](std::shared_ptr<Channel<int>> rx) -> Task<void> { co_await rx->recv(); }(ends.receiver));
    group->try_spawn([]([[maybe_unused]] std::shared_ptr<Channel<int>> last_sender) -> Task<void> {
      for (;;) co_await test::yield_now();
    }(ends.sender));
    ends = {};
    for (int i = 0; i < 4; ++i) co_await test::yield_now();
  }());
  std::exit(0);
}

TEST(Runtime, BlockOnReturnsAndEndsOverTasksStillQueuedOnItsContext) {
  EXPECT_EXIT(block_on_returns_over_a_busy_context(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velta::runtime
