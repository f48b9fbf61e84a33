#include "startup/http_swap.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "network/socket_bind.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/timer.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using util::log::Level;

struct SwapWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::vector<network::BindAddress> consensus_ports;
  std::vector<network::BindAddress> binds;
  int failing_binds = 0;
  SwapWorld() { runtime::use_test_clock(ctx, clock); }

  HttpSwap swap(std::shared_ptr<StoppableTask> early, std::uint16_t port) {
    HttpSwap s;
    s.early = std::move(early);
    s.http_port = port;
    s.bind = [this](network::BindAddress requested) -> runtime::Task<Status> {
      binds.push_back(requested);
      if (failing_binds-- > 0) co_return Err(std::string("failed to bind HTTP socket at 0.0.0.0:1"));
      co_return Status{};
    };
    s.start_consensus_port = [this](network::BindAddress a) { consensus_ports.push_back(a); };
    s.spawn = [this](runtime::Task<void> task) {
      auto shared = std::make_shared<runtime::Task<void>>(std::move(task));
      runtime::test::spawn(ctx, [shared]() -> runtime::Task<void> { co_await std::move(*shared); });
    };
    return s;
  }
  // Drives `task` and everything it starts, moving the clock 10 ms at a time.
  void drive(runtime::Task<void> task, int steps = 2000) {
    bool done = false;
    auto shared = std::make_shared<runtime::Task<void>>(std::move(task));
    runtime::test::spawn(ctx, [&, shared]() -> runtime::Task<void> {
      co_await std::move(*shared);
      done = true;
    });
    ctx.poll();
    for (int i = 0; i < steps && (!done || clock->pending() > 0); ++i) {
      runtime::run_to_completion(ctx, clock->advance(10ms));
      ctx.poll();
    }
    EXPECT_TRUE(done);
  }
};

// An early server that ends when told to (or, `deaf`, never on its own).
std::shared_ptr<StoppableTask> fake_early(SwapWorld& w, bool deaf = false) {
  return StoppableTask::spawn(w.ctx.get_executor(), [deaf](network::EarlyStopReceiver stop) -> runtime::Task<void> {
    if (deaf) {
      for (;;) co_await runtime::sleep(1h);
    }
    auto message = co_await stop.recv();
    (void)message;
  });
}

TEST(HttpSwap, StopsTheEarlyServerThenStartsBothServers) {
  ScopedEnv env({{"FULL_HTTP_BIND_RETRIES", std::nullopt}, {"VELTA_CONSENSUS_PORT_DISABLE", std::nullopt}});
  SwapWorld w;
  auto early = fake_early(w);
  w.ctx.poll();
  CapturedLog log("info");
  w.drive(swap_to_full_http_server(w.swap(early, 8899)));
  EXPECT_TRUE(log.contains("Early HTTP server shut down cleanly; ports are free for the full server"));
  ASSERT_EQ(w.consensus_ports.size(), 1U);
  EXPECT_EQ(w.consensus_ports[0].to_string(), "0.0.0.0:8900");
  ASSERT_EQ(w.binds.size(), 1U);
  EXPECT_TRUE(log.contains("Full HTTP server started successfully on 0.0.0.0:8899 (attempt 1/10)"));
  EXPECT_TRUE(log.contains("Full HTTP server startup initiated - /status endpoint now available"));
}

TEST(HttpSwap, TheRealEarlyServerStopsOnTheSwap) {
  SwapWorld w;
  auto routes = std::make_shared<const http::RouteSet>(network::early_http_routes());
  auto early = StoppableTask::spawn_early_http_server(w.ctx.get_executor(), network::BindAddress{"127.0.0.1", 0}, routes);
  w.ctx.poll();
  CapturedLog log("info");
  w.drive(swap_to_full_http_server(w.swap(early, 8899)));
  EXPECT_TRUE(log.contains("Early HTTP server shut down cleanly; ports are free for the full server"));
  EXPECT_FALSE(log.contains("Failed to send shutdown signal"));
}

TEST(HttpSwap, EarlyServerAlreadyGoneOrFailed) {
  SwapWorld w;
  auto gone = StoppableTask::spawn(w.ctx.get_executor(), [](network::EarlyStopReceiver) -> runtime::Task<void> { co_return; });
  auto failed = StoppableTask::spawn(w.ctx.get_executor(), [](network::EarlyStopReceiver) -> runtime::Task<void> {
    throw std::runtime_error("bind exploded");
    co_return;
  });
  w.ctx.poll();
  CapturedLog log("info");
  w.drive(swap_to_full_http_server(w.swap(gone, 8899)));
  EXPECT_TRUE(log.has("Failed to send shutdown signal to early server (already stopped?): channel closed", Level::warn));
  EXPECT_TRUE(log.contains("Early HTTP server shut down cleanly"));
  EXPECT_TRUE(log.contains("Full HTTP server started successfully"));
  CapturedLog second("info");
  w.drive(swap_to_full_http_server(w.swap(failed, 8899)));
  EXPECT_TRUE(second.has("Early HTTP server task ended with error: bind exploded", Level::warn));
}

TEST(HttpSwap, AnEarlyServerThatDoesNotStopIsAbortedAfterFiveSeconds) {
  SwapWorld w;
  auto deaf = fake_early(w, true);
  w.ctx.poll();
  CapturedLog log("info");
  w.drive(swap_to_full_http_server(w.swap(deaf, 8899)));
  EXPECT_TRUE(log.has("Timed out waiting for early HTTP server to stop; aborting it before full server startup",
                      Level::warn));
  EXPECT_TRUE(log.contains("Early HTTP server task aborted; ports are free for the full server"));
  EXPECT_EQ(w.binds.size(), 1U);
}

TEST(HttpSwap, ConsensusPortSettingsAndTheLastPort) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", false}, {"true", true}, {"yes", true}, {"0", true}, {"1 ", true}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("VELTA_CONSENSUS_PORT_DISABLE", value);
    EXPECT_EQ(FullHttpSettings::from_env().consensus_port, on) << value.value_or("<unset>");
  }
  EXPECT_EQ(consensus_port_for(8899), 8900);
  EXPECT_EQ(consensus_port_for(65535), std::nullopt);

  ScopedEnv env("VELTA_CONSENSUS_PORT_DISABLE", std::nullopt);
  SwapWorld w;
  CapturedLog log("info");
  w.drive(swap_to_full_http_server(w.swap(nullptr, 65535)));
  EXPECT_TRUE(w.consensus_ports.empty());
  EXPECT_TRUE(log.has("Consensus HTTP port not started: HTTP port 65535 has no next port", Level::warn));
  ScopedEnv off("VELTA_CONSENSUS_PORT_DISABLE", "1");
  w.drive(swap_to_full_http_server(w.swap(nullptr, 8899)));
  EXPECT_TRUE(w.consensus_ports.empty());
}

TEST(HttpSwap, BindRetrySettings) {
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 10}, {"0", 1}, {"+3", 3}, {" 5", 10}, {"-1", 10}, {"x", 10}};
  for (const auto& [value, attempts] : cases) {
    ScopedEnv env("FULL_HTTP_BIND_RETRIES", value);
    EXPECT_EQ(FullHttpSettings::from_env().attempts, attempts) << value.value_or("<unset>");
  }
  ScopedEnv unset("FULL_HTTP_BIND_RETRY_MS", std::nullopt);
  EXPECT_EQ(FullHttpSettings::from_env().pause_ms, 750U);
}

TEST(HttpSwap, PortHeldThroughoutGivesWarningsThenOneError) {
  auto held = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
  ASSERT_TRUE(held);
  const std::uint16_t port = *network::local_port(held->get());
  // The full server binds where VELTA_NET_BIND_IP says; its messages keep 0.0.0.0.
  ScopedEnv env("VELTA_NET_BIND_IP", "127.0.0.1");
  network::RouteTreeFactory no_routes = [](runtime::TaskGroup&) -> runtime::Task<http::RouteSet> {
    throw std::logic_error("the port is held: no server starts");
    co_return http::RouteSet{};
  };
  SwapWorld w;
  CapturedLog log("info");
  w.drive(start_full_http_server(network::BindAddress{"0.0.0.0", port}, full_http_bind(no_routes), 250, 4));
  const std::string where = fmt::format("0.0.0.0:{}", port);
  EXPECT_EQ(log.count(fmt::format("Full HTTP server start attempt")), 3U);
  EXPECT_TRUE(log.has(fmt::format("Full HTTP server start attempt 3/4 failed on {}: failed to bind HTTP socket at {}",
                                  where, where),
                      Level::warn));
  EXPECT_TRUE(log.contains("(retrying in 250 ms)"));
  EXPECT_TRUE(log.has(fmt::format("Full HTTP server failed to start on {} after 4 attempts: ", where), Level::error));
  EXPECT_EQ(log.count("Running in PRODUCTION mode - all dev features disabled"), 4U);
}

TEST(ConsensusPort, ThreadServesTheAddressOnItsOwnRuntime) {
  std::promise<std::string> served;
  auto seen = served.get_future();
  ConsensusPortServe serve = [&served](network::BindAddress address) -> runtime::Task<void> {
    served.set_value(address.to_string());
    co_return;
  };
  start_consensus_http_thread(network::BindAddress{"0.0.0.0", 8900}, serve);
  EXPECT_EQ(seen.get(), "0.0.0.0:8900");
}

}  // namespace
}  // namespace velta::startup
