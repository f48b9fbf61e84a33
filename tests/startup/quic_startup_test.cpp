#include "startup/quic_startup.hpp"

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

TEST(QuicStartup, TransportLocalIpIsTheConfiguredLiteralElseLoopback) {
  struct Case {
    std::optional<std::string> node_ip;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"", "127.0.0.1"},
      {"10.0.0.5", "10.0.0.5"},    {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_local_ip(c.node_ip).to_string(), c.ip) << c.node_ip.value_or("<none>");
}

TEST(QuicStartup, DiscoveryThreadThatCannotBeCreatedIsAnError) {
  test_support::CapturedLog log;
  const auto refuse = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  const Status started = start_discovery_thread(DiscoveryBundle{}, refuse);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("discovery thread"), std::string::npos) << started.error();
  EXPECT_FALSE(log.contains("DiscoveryManager + PEX loop spawned"));
}

TEST(QuicStartup, DiscoveryThreadRunsItsBodyOnAThreadOfItsOwn) {
  test_support::CapturedLog log;
  std::promise<std::thread::id> ran_on;
  auto done = ran_on.get_future();
  const auto start = [&](std::function<void()> body) {
    start_detached_thread([body = std::move(body), &ran_on] {
      body();
      ran_on.set_value(std::this_thread::get_id());
    });
  };
  ASSERT_TRUE(start_discovery_thread(DiscoveryBundle{}, start));
  EXPECT_TRUE(log.contains("🌐 [MAIN] DiscoveryManager + PEX loop spawned"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_TRUE(log.contains("[DISCOVERY]"));
}

}  // namespace
}  // namespace velta::startup
