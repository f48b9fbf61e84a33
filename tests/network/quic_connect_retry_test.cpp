#include "network/quic_connect_retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <vector>

#include "network/memory_connection.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using RetryResult = Result<void, blockchain::BlockchainError>;

runtime::Task<void> retry_into(std::optional<RetryResult>* out, std::string address, Bytes message,
                               RetryConnect connect) {
  auto sending = setup_connection_with_retries(std::move(address), std::move(message), "NodeA", std::move(connect));
  *out = co_await std::move(sending);
}

struct RetryRig {
  RetryRig() { runtime::use_test_clock(ctx, clock); }
  ~RetryRig() { runtime::run_to_completion(ctx, tasks.stop()); }

  // Attempts fail (the connect starts, the connection does not come up) while `up` is false.
  RetryConnect connect() {
    return [this](SocketAddr, std::string server_name, std::string label)
               -> runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectAttemptError>> {
      attempts.push_back(runtime::now(co_await boost::asio::this_coro::executor) - start);
      names.push_back(server_name);
      labels.push_back(label);
      if (!up) co_return Err(ConnectAttemptError{true, "TimedOut"});
      co_return pair.first;
    };
  }
  void send(std::string address, Bytes message = {1, 2, 3}) {
    start = clock->now();
    ASSERT_TRUE(tasks.try_spawn(retry_into(&result, std::move(address), std::move(message), connect())));
    ctx.poll();
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
  // What the peer read from the one stream it accepted.
  std::vector<std::uint8_t> received() {
    return runtime::run_to_completion(ctx, [](std::shared_ptr<QuicConnection> peer) -> runtime::Task<std::vector<std::uint8_t>> {
      auto accepted = co_await peer->accept_bi();
      auto bytes = co_await accepted->recv->read_to_end(1024);
      co_return std::move(*bytes);
    }(pair.second));
  }

  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  MemoryConnectionPair pair = make_memory_connection_pair(*SocketAddr::parse("127.0.0.1:5000"),
                                                          *SocketAddr::parse("10.0.0.9:9001"));
  bool up = false;
  runtime::Clock::time_point start;
  std::vector<runtime::Duration> attempts;
  std::vector<std::string> names;
  std::vector<std::string> labels;
  std::optional<RetryResult> result;
};

TEST(ConnectRetry, PausesGrowToSixteenSeconds) {
  EXPECT_EQ(connect_retry_pause(1), 2s);
  EXPECT_EQ(connect_retry_pause(2), 4s);
  EXPECT_EQ(connect_retry_pause(3), 8s);
  EXPECT_EQ(connect_retry_pause(4), 16s);
  EXPECT_EQ(connect_retry_pause(5), 16s);
}

TEST(ConnectRetry, APeerDownForGoodFailsAfterFiveAttemptsAndFivePauses) {
  CapturedLog log;
  RetryRig rig;
  rig.send("10.0.0.9:9001");
  rig.advance(45s);
  EXPECT_FALSE(rig.result);  // the fifth pause is still running
  EXPECT_EQ(rig.attempts, (std::vector<runtime::Duration>{0s, 2s, 6s, 14s, 30s}));
  rig.advance(1s);
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().kind(), blockchain::BlockchainErrorKind::Network);
  EXPECT_EQ(rig.result->error().text(), "Connection attempt 5/5 failed for 10.0.0.9:9001: TimedOut");
  EXPECT_EQ(log.count("failed for 10.0.0.9:9001: TimedOut"), 5u);
  EXPECT_EQ(rig.names.front(), "10.0.0.9");
  EXPECT_EQ(rig.labels.front(), "10.0.0.9:9001");
}

TEST(ConnectRetry, APeerUpDuringTheThirdPauseIsReachedOnAttemptFour) {
  CapturedLog log;
  RetryRig rig;
  rig.send("10.0.0.9:9001", {7, 8, 9});
  rig.advance(7s);  // inside the third pause (6 s .. 14 s)
  rig.up = true;
  rig.advance(7s);
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(*rig.result);
  EXPECT_EQ(rig.attempts.size(), 4u);
  EXPECT_TRUE(log.contains("Connection established with peer: 10.0.0.9:9001 from node NodeA (attempt 4/5)"));
  EXPECT_TRUE(log.contains("Message sent to peer: 10.0.0.9:9001 from node NodeA"));
  EXPECT_EQ(rig.received(), (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST(ConnectRetry, AnEmptyMessageStillSendsAFinishedStream) {
  RetryRig rig;
  rig.up = true;
  rig.send("10.0.0.9:9001", {});
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(*rig.result);
  EXPECT_TRUE(rig.received().empty());
}

TEST(ConnectRetry, AMalformedAddressFailsAtOnceWithoutAConnect) {
  RetryRig rig;
  rig.send("not-an-address");
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().text(), "Invalid peer address not-an-address: invalid socket address syntax");
  EXPECT_TRUE(rig.attempts.empty());
}

TEST(ConnectRetry, AConnectThatCannotStartIsRetriedWithItsOwnText) {
  RetryRig rig;
  RetryConnect refuse = [](SocketAddr, std::string, std::string)
      -> runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectAttemptError>> {
    co_return Err(ConnectAttemptError{false, "invalid remote address"});
  };
  ASSERT_TRUE(rig.tasks.try_spawn(retry_into(&rig.result, "10.0.0.9:0", {}, refuse)));
  rig.advance(46s);
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error().text(), "Connection setup failed at attempt 5/5 for 10.0.0.9:0: invalid remote address");
}

TEST(ConnectRetry, AStreamFailureAfterTheConnectIsNotRetried) {
  CapturedLog log;
  RetryRig rig;
  rig.up = true;
  rig.pair.second->close(9, "gone");
  rig.send("10.0.0.9:9001");
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_TRUE(rig.result->error().text().starts_with(
      "Failed to open bidirectional stream with peer 10.0.0.9:9001 from node NodeA: "));
  EXPECT_EQ(rig.attempts.size(), 1u);
}

}  // namespace
}  // namespace velta::network
