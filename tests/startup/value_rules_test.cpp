#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "startup/value_rules.hpp"
#include "sync/slot_manager.hpp"
#include "util/clock.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using test_support::ScopedEnv;

TEST(ValueRules, ParsePort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8899", 8899}, {"+8899", 8899}, {"0", 0},           {"00080", 80},        {"65535", 65535},
      {"65536", {}},  {"0x22C3", {}},  {"-1", {}},         {"-0", {}},           {"", {}},
      {"+", {}},      {"-", {}},       {"++80", {}},       {" 80", {}},          {"80 ", {}},
      {"8a", {}},     {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
  EXPECT_EQ(parse_optional_port(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_optional_port("abc"), std::nullopt);
  EXPECT_EQ(parse_optional_port("9001"), std::optional<std::uint16_t>(9001));
}

TEST(ValueRules, ResolveHostIp) {
  EXPECT_EQ(resolve_host_ip("10.1.2.3", 9001), "10.1.2.3");
  EXPECT_EQ(resolve_host_ip("fe80::1", 9001), "fe80::1");
  EXPECT_EQ(resolve_host_ip("no-such-host.invalid", 9001), "127.0.0.1");
  const std::string local = resolve_host_ip("localhost", 9001);
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
}

TEST(ValueRules, Defaults) {
  EXPECT_EQ(default_local_ip(std::nullopt), "127.0.0.1");
  EXPECT_EQ(default_local_ip("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(default_node_label(std::nullopt), "unknown-node");
  EXPECT_EQ(default_node_label("n1"), "n1");
  EXPECT_EQ(default_node_type(std::nullopt), "fullnode");
  EXPECT_EQ(default_node_type("rpc"), "rpc");
  util::FakeWallClock clock;
  clock.set_unix_millis(1'700'000'123'999);
  util::ScopedWallClock scoped(clock);
  EXPECT_EQ(default_genesis_time(std::nullopt), 1'700'000'123u);
  EXPECT_EQ(default_genesis_time(42), 42u);
}

TEST(ValueRules, ShortHash) {
  EXPECT_EQ(short_hash("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_hash("abc"), "abc");
  EXPECT_EQ(short_hash(""), "");
  EXPECT_EQ(short_hash("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(ValueRules, FailureTexts) {
  Result<int> a = port_allocation_error("no free port");
  EXPECT_EQ(a.error(), "allocate ports: no free port");
  Result<int> b = genesis_preflight_error("hash mismatch");
  EXPECT_EQ(b.error(), "Darid-Arozer genesis preflight failed: hash mismatch");
  Result<int> c = replay_error("bad block 7");
  EXPECT_EQ(c.error(), "bad block 7");

  auto p = production_thread_fatal("EAGAIN");
  EXPECT_EQ(p.context, "Block Production");
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.detail, "Failed to spawn thread: EAGAIN");
  auto h = heartbeat_watchdog_fatal("EAGAIN");
  EXPECT_EQ(h.context, "Production Heartbeat");
  EXPECT_EQ(h.code, 91);
  EXPECT_EQ(h.detail, "Failed to spawn production heartbeat watchdog: EAGAIN");
}

TEST(ValueRules, SpawnedThreadsRunNamed) {
  auto name_of_thread = [](auto spawn) {
    std::string name;
    auto t = spawn([&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
    });
    t.join();
    return name;
  };
  EXPECT_EQ(name_of_thread(spawn_production_thread_or_exit), "block-productio");
  EXPECT_EQ(name_of_thread(spawn_heartbeat_watchdog_or_exit), "prod-heartbeat-");
}

// A stack no system can map makes the thread start fail.
[[noreturn]] void spawn_without_memory(runtime::NativeThread (*spawn)(std::function<void()>)) {
  ::setenv(runtime::kMinThreadStackVar, "4611686018427387904", 1);
  spawn([] {}).join();
  std::_Exit(0);
}

TEST(ValueRulesDeathTest, SpawnFailuresEndTheProcessWithTheirCodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_memory(spawn_production_thread_or_exit), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(spawn_without_memory(spawn_heartbeat_watchdog_or_exit), ::testing::ExitedWithCode(91), "");
}

TEST(ValueRules, SwitchPredicatesAtStartup) {
  ScopedEnv env;
  env.set("VELTA_CONSENSUS_PORT_DISABLE", "1 ").set("VELTA_RELAY", "True").set("VELTA_DISABLE_MDNS", " True ");
  EXPECT_TRUE(flag_not_one("VELTA_CONSENSUS_PORT_DISABLE"));  // port thread still starts
  EXPECT_FALSE(flag_truthy("VELTA_RELAY"));
  EXPECT_TRUE(flag_truthy_folded("VELTA_DISABLE_MDNS"));
  env.set("VELTA_CONSENSUS_PORT_DISABLE", "1").set("VELTA_RELAY", "TRUE").set("PUBLIC_ENDPOINT", " ");
  EXPECT_FALSE(flag_not_one("VELTA_CONSENSUS_PORT_DISABLE"));
  EXPECT_TRUE(flag_truthy("VELTA_RELAY"));
  EXPECT_FALSE(flag_nonempty("PUBLIC_ENDPOINT"));
  env.set("VELTA_EVM_WIPE", "tRuE");
  EXPECT_TRUE(flag_one_or_true("VELTA_EVM_WIPE"));
}

TEST(ValueRules, ClearStartupSyncFlag) {
  ScopedEnv env("STARTUP_SYNC", "1");
  ASSERT_EQ(sync::startup_sync_mode(), "1");  // taken from the environment on first use
  clear_startup_sync_flag();
  EXPECT_EQ(sync::startup_sync_mode(), std::nullopt);
  EXPECT_STREQ(std::getenv("STARTUP_SYNC"), "1");
}

}  // namespace
}  // namespace velta::startup
