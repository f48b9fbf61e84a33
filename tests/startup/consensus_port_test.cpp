#include "startup/consensus_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/http_client.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

// Waits (bounded) until `done` holds.
template <class F>
bool consensus_port_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ConsensusPort, BusyPortIsRetriedEveryTwoSecondsThenServed) {
  test_support::CapturedLog log("debug");
  auto holder = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
  ASSERT_TRUE(holder);
  const std::uint16_t port = *network::local_port(holder->get());

  auto clock = std::make_shared<runtime::TestClock>();
  runtime::RuntimeOptions o;
  o.thread_name = "consensus-http-worker";
  o.worker_threads = 2;
  o.test_clock = clock;
  auto rt = std::move(*runtime::Runtime::create(o));
  auto tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 8);
  network::ConsensusRelayServices none;
  auto routes = std::make_shared<const http::RouteSet>(
      network::consensus_port_routes(std::make_shared<const network::ConsensusRelayServices>(none)));
  tasks->try_spawn(serve_consensus_port(network::BindAddress{"127.0.0.1", port}, routes));

  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string restart = "🗳️ [CONSENSUS-PORT] server on " + where + " exited: failed to bind consensus HTTP socket at " + where;
  ASSERT_TRUE(consensus_port_eventually([&] { return log.count(restart) == 1; }));
  // The retry pause must be waiting on the clock before the clock moves.
  ASSERT_TRUE(consensus_port_eventually([&] { return clock->pending() > 0; }));
  rt->block_on(clock->advance(std::chrono::seconds(2)));
  ASSERT_TRUE(consensus_port_eventually([&] { return log.count(restart) == 2; }));
  holder = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);  // frees the port
  ASSERT_TRUE(consensus_port_eventually([&] { return clock->pending() > 0; }));
  rt->block_on(clock->advance(std::chrono::seconds(2)));
  const std::string listening = "🗳️ [CONSENSUS-PORT] Dedicated consensus HTTP server listening on " + where +
                                " — isolated from public-API (EVM RPC) load";
  ASSERT_TRUE(consensus_port_eventually([&] { return log.contains(listening); }));
  EXPECT_EQ(log.count(restart), 2u);

  network::testing::HttpClient client(port);
  auto health = client.request("GET", "/api/health", "", "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 404);
  tasks.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace velta::startup
