#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace velta::runtime {
namespace {

using namespace std::chrono_literals;
using test::spawn;

TEST(Channel, ClosedChannelDrainsQueuedValuesThenReportsClosed) {
  Channel<int> ch;
  run_to_completion([&]() -> Task<void> {
    EXPECT_TRUE(co_await ch.send(1));
    EXPECT_TRUE(co_await ch.send(2));
    ch.close();
    EXPECT_FALSE(co_await ch.send(3));
    int v = 4;
    EXPECT_EQ(ch.try_send(std::move(v)).error(), TrySendError::closed);
    EXPECT_EQ(co_await ch.recv(), std::optional<int>(1));
    EXPECT_EQ(ch.try_recv().value(), 2);
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
    EXPECT_EQ(ch.try_recv().error(), TryRecvError::closed);
  }());
}

TEST(Channel, CloseWakesWaitingReceiversAndSenders) {
  boost::asio::io_context ctx;
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(0).has_value());
  std::optional<int> received{-1};
  std::optional<bool> sent;
  spawn(ctx, [&]() -> Task<void> { received = co_await empty.recv(); });
  spawn(ctx, [&]() -> Task<void> { sent = co_await full.send(1); });
  ctx.poll();
  EXPECT_EQ(received, std::optional<int>(-1));
  EXPECT_FALSE(sent.has_value());
  empty.close();
  full.close();
  ctx.poll();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(sent, std::optional<bool>(false));
  EXPECT_EQ(full.try_recv().value(), 0);  // what was queued before the close is still delivered
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  boost::asio::io_context ctx;
  Channel<int> ch(2);
  int one = 1, two = 2, three = 3;
  ASSERT_TRUE(ch.try_send(std::move(one)).has_value());
  ASSERT_TRUE(ch.try_send(std::move(two)).has_value());
  EXPECT_EQ(ch.try_send(std::move(three)).error(), TrySendError::full);
  EXPECT_EQ(three, 3);  // not moved from on failure

  bool third_sent = false;
  spawn(ctx, [&]() -> Task<void> {
    EXPECT_TRUE(co_await ch.send(3));
    third_sent = true;
  });
  ctx.poll();
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(ch.size(), 2u);

  EXPECT_EQ(ch.try_recv().value(), 1);
  ctx.poll();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(ch.try_recv().value(), 2);
  EXPECT_EQ(ch.try_recv().value(), 3);
  EXPECT_EQ(ch.try_recv().error(), TryRecvError::empty);
}

TEST(Channel, CancelledReceiverDoesNotSwallowALaterValue) {
  Channel<std::string> ch;
  run_to_completion([&]() -> Task<void> {
    auto timed = co_await with_timeout(ch.recv(), 5ms);
    EXPECT_FALSE(timed.has_value());
    EXPECT_TRUE(co_await ch.send("late"));
    EXPECT_EQ(ch.size(), 1u);
    EXPECT_EQ(co_await ch.recv(), std::optional<std::string>("late"));
  }());
}

TEST(Channel, ManyProducersAndConsumersOnWorkersLoseNothing) {
  auto rt = Runtime::create(RuntimeOptions{"chan-test", 4, 4}).value();
  constexpr int kProducers = 8, kConsumers = 4, kPerProducer = 500;
  auto ch = std::make_shared<Channel<int>>(16);
  auto done = std::make_shared<Channel<int>>();
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  rt->block_on([&]() -> Task<void> {
    TaskGroup tasks(rt->executor(), kConsumers + kProducers);
    for (int c = 0; c < kConsumers; ++c) {
      tasks.try_spawn([](auto ch, auto done, std::atomic<long>& sum, std::atomic<int>& count) -> Task<void> {
        while (auto v = co_await ch->recv()) {
          sum += *v;
          ++count;
        }
        co_await done->send(0);
      }(ch, done, sum, count));
    }
    for (int p = 0; p < kProducers; ++p) {
      tasks.try_spawn([](auto ch, auto done, int base) -> Task<void> {
        for (int i = 0; i < kPerProducer; ++i) co_await ch->send(base + i);
        co_await done->send(1);
      }(ch, done, p * kPerProducer));
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(co_await done->recv(), std::optional<int>(1));
    ch->close();
    for (int c = 0; c < kConsumers; ++c) EXPECT_EQ(co_await done->recv(), std::optional<int>(0));
    co_await tasks.stop();
  }());
  constexpr long kTotal = static_cast<long>(kProducers) * kPerProducer;
  EXPECT_EQ(count.load(), kTotal);
  EXPECT_EQ(sum.load(), kTotal * (kTotal - 1) / 2);
}

TEST(OneShot, DeliversTheValueOrReportsAGoneSender) {
  run_to_completion([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(7));

    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);
  }());
}

TEST(OneShot, WakesAWaitingReceiver) {
  boost::asio::io_context ctx;
  auto [tx, rx] = oneshot<std::string>();
  std::optional<std::string> got;
  spawn(ctx, [&, rx = std::move(rx)]() mutable -> Task<void> { got = co_await rx.recv(); });
  ctx.poll();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(tx.send("ready"));
  ctx.poll();
  EXPECT_EQ(got, std::optional<std::string>("ready"));
}

TEST(OneShot, AReceiverReplacedByAssignmentCountsAsGone) {
  auto [tx, rx] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  rx = std::move(rx2);  // the first receiver is dropped
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
  boost::asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  std::vector<int> seen;
  bool closed = false;
  spawn(ctx, [&, rx = std::move(rx)]() mutable -> Task<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    closed = true;
  });
  ctx.poll();
  EXPECT_EQ(seen, (std::vector<int>{3}));
  tx.send(4);
  ctx.poll();
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
  { auto gone = std::move(tx); }
  ctx.poll();
  EXPECT_TRUE(closed);
}

TEST(Broadcast, EveryReceiverSeesEveryMessageAndALaggingOneLearnsHowManyItMissed) {
  BroadcastSender<int> tx(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  run_to_completion([&]() -> Task<void> {
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      EXPECT_EQ((co_await fast.recv()).value(), i);
    }
    auto lagged = co_await slow.recv();
    EXPECT_FALSE(lagged.has_value());
    if (lagged) co_return;
    EXPECT_EQ(lagged.error().kind, BroadcastRecvError::Kind::lagged);
    EXPECT_EQ(lagged.error().missed, 3u);
    EXPECT_EQ(lagged.error().message(), "lagged by 3");
    EXPECT_EQ((co_await slow.recv()).value(), 4);
    EXPECT_EQ((co_await slow.recv()).value(), 5);
    EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::empty);
  }());
}

TEST(Broadcast, ReceiversDrainThenSeeClosedWhenTheLastSenderIsGone) {
  boost::asio::io_context ctx;
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  std::vector<int> got;
  bool closed = false;
  spawn(ctx, [&]() -> Task<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        closed = r.error().kind == BroadcastRecvError::Kind::closed;
        co_return;
      }
      got.push_back(*r);
    }
  });
  ctx.poll();
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(1);
  tx.reset();
  copy->send(2);
  ctx.poll();
  EXPECT_FALSE(closed);
  copy.reset();
  ctx.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velta::runtime
