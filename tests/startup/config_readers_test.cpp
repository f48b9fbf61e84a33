#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "startup/config_readers.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;

// Every variable the readers look at, unset for the test's lifetime.
class ConfigReaders : public ::testing::Test {
 protected:
  ConfigReaders() {
    for (const char* name :
         {"MAX_FINALIZATION_LAG", "AUTO_HEAL_HEALTH_INTERVAL_MS", "AUTO_HEAL_TOWER_PERSIST_MS",
          "AUTO_HEAL_MAX_FINALIZATION_LAG", "AUTO_HEAL_HEIGHT_STALL_SECS", "AUTO_HEAL_HEIGHT_STALL_MIN_PEER_GAP",
          "AUTO_HEAL_HEIGHT_STALL_ESCALATION_CYCLES", "AUTO_HEAL_REPAIR_FAILURE_LIMIT",
          "AUTO_HEAL_SNAPSHOT_BACKOFF_SECS", "AUTO_HEAL_EVENT_BUFFER", "VELTA_DISK_ALERT_WEBHOOK",
          "VELTA_DISK_MIN_FREE_MB", "VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", "VELTA_FABRIC_MAX_PENDING_SYSTEM"}) {
      env_.set(name, std::nullopt);
    }
  }
  ScopedEnv env_;
};

TEST_F(ConfigReaders, AutoHealDefaults) {
  const auto c = auto_heal_config_from_env();
  EXPECT_EQ(c.health_interval, 5000ms);
  EXPECT_EQ(c.tower_persist_interval, 60000ms);
  EXPECT_EQ(c.max_finalization_lag, 128u);
  EXPECT_EQ(c.height_stall, 20s);
  EXPECT_EQ(c.height_stall_min_peer_gap, 8u);
  EXPECT_EQ(c.height_stall_escalation_cycles, 2u);
  EXPECT_EQ(c.repair_failure_limit, 3u);
  EXPECT_EQ(c.snapshot_backoff, 60s);
  EXPECT_EQ(c.event_buffer, 256u);
}

TEST_F(ConfigReaders, AutoHealSecsNamesAreMilliseconds) {
  env_.set("AUTO_HEAL_HEIGHT_STALL_SECS", "30").set("AUTO_HEAL_SNAPSHOT_BACKOFF_SECS", "+1500");
  auto c = auto_heal_config_from_env();
  EXPECT_EQ(c.height_stall, 30ms);
  EXPECT_EQ(c.snapshot_backoff, 1500ms);
  env_.set("AUTO_HEAL_HEIGHT_STALL_SECS", "30000");
  EXPECT_EQ(auto_heal_config_from_env().height_stall, 30s);
}

TEST_F(ConfigReaders, AutoHealLagFallsBackToMaxFinalizationLag) {
  env_.set("MAX_FINALIZATION_LAG", "64");
  EXPECT_EQ(auto_heal_config_from_env().max_finalization_lag, 64u);
  env_.set("AUTO_HEAL_MAX_FINALIZATION_LAG", "300");
  EXPECT_EQ(auto_heal_config_from_env().max_finalization_lag, 300u);
  env_.set("AUTO_HEAL_MAX_FINALIZATION_LAG", "x").set("MAX_FINALIZATION_LAG", " 64");
  EXPECT_EQ(auto_heal_config_from_env().max_finalization_lag, 128u);  // neither parses: 128
}

TEST_F(ConfigReaders, AutoHealExactParsing) {
  env_.set("AUTO_HEAL_EVENT_BUFFER", " 12")
      .set("AUTO_HEAL_HEALTH_INTERVAL_MS", "-5")
      .set("AUTO_HEAL_TOWER_PERSIST_MS", "18446744073709551616")  // overflows 64 bits
      .set("AUTO_HEAL_HEIGHT_STALL_MIN_PEER_GAP", "\xff")
      .set("AUTO_HEAL_REPAIR_FAILURE_LIMIT", "4294967298")  // low 32 bits: 2
      .set("AUTO_HEAL_HEIGHT_STALL_ESCALATION_CYCLES", "+7");
  const auto c = auto_heal_config_from_env();
  EXPECT_EQ(c.event_buffer, 256u);
  EXPECT_EQ(c.health_interval, 5000ms);
  EXPECT_EQ(c.tower_persist_interval, 60000ms);
  EXPECT_EQ(c.height_stall_min_peer_gap, 8u);
  EXPECT_EQ(c.repair_failure_limit, 2u);
  EXPECT_EQ(c.height_stall_escalation_cycles, 7u);
}

TEST_F(ConfigReaders, AutoHealZeroEventBufferTakesDefault) {
  env_.set("AUTO_HEAL_EVENT_BUFFER", "0");
  EXPECT_EQ(auto_heal_config_from_env().event_buffer, 256u);
  env_.set("AUTO_HEAL_EVENT_BUFFER", "1");
  EXPECT_EQ(auto_heal_config_from_env().event_buffer, 1u);
}

TEST_F(ConfigReaders, AutoHealHugeDurationStaysPositive) {
  env_.set("AUTO_HEAL_HEALTH_INTERVAL_MS", "18446744073709551615");
  const auto c = auto_heal_config_from_env();
  EXPECT_GT(c.health_interval.count(), 0);
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(c.health_interval).count(), 0);
}

TEST_F(ConfigReaders, DiskMonitor) {
  auto c = disk_monitor_config_from_env();
  EXPECT_EQ(c.data_path, "./data");
  EXPECT_EQ(c.webhook_url, std::nullopt);
  EXPECT_EQ(c.min_free_mb, 20480u);
  EXPECT_EQ(c.poll_interval_secs, 30u);
  EXPECT_EQ(c.warn_pct, 75.0);
  EXPECT_EQ(c.crit_pct, 90.0);
  EXPECT_EQ(c.emerg_pct, 95.0);
  EXPECT_EQ(c.prune_keep_blocks, 200000u);
  EXPECT_EQ(c.prune_secondary_limit, 100000u);

  env_.set("VELTA_DISK_MIN_FREE_MB", " 1024 ").set("VELTA_DISK_ALERT_WEBHOOK", "");
  c = disk_monitor_config_from_env();
  EXPECT_EQ(c.min_free_mb, 1024u);
  EXPECT_EQ(c.webhook_url, std::optional<std::string>(""));

  env_.set("VELTA_DISK_MIN_FREE_MB", "+").set("VELTA_DISK_ALERT_WEBHOOK", "\xff");
  c = disk_monitor_config_from_env();
  EXPECT_EQ(c.min_free_mb, 20480u);
  EXPECT_EQ(c.webhook_url, std::nullopt);

  for (const char* unreadable : {"abc", "-5", ""}) {
    env_.set("VELTA_DISK_MIN_FREE_MB", unreadable);
    EXPECT_EQ(disk_monitor_config_from_env().min_free_mb, 20480u) << unreadable;
  }
  env_.set("VELTA_DISK_MIN_FREE_MB", " 500 ");
  EXPECT_EQ(disk_monitor_config_from_env().min_free_mb, 500u);
}

TEST_F(ConfigReaders, FabricLimits) {
  struct Case {
    std::optional<std::string> non_system, system;
    std::uint64_t want_non_system, want_system;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 900, 128},
      {"0", "0", 900, 128},
      {"999999", "999999", 200000, 50000},
      {" +1000 ", "\t64\n", 1000, 64},
      {"-1", "abc", 900, 128},
      {"200000", "50000", 200000, 50000},
  };
  for (const auto& c : cases) {
    env_.set("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", c.non_system).set("VELTA_FABRIC_MAX_PENDING_SYSTEM", c.system);
    const auto f = fabric_config_from_env();
    EXPECT_EQ(f.max_pending_non_system, c.want_non_system) << c.non_system.value_or("unset");
    EXPECT_EQ(f.max_pending_system, c.want_system) << c.system.value_or("unset");
  }
  const auto f = fabric_config_from_env();
  EXPECT_EQ(f.microbatch_count, 8u);
  EXPECT_EQ(f.per_sender_cap, 100000u);
  EXPECT_EQ(f.min_fee, 5000u);
  EXPECT_EQ(f.soft_contention_limit, 50000u);
  EXPECT_EQ(f.hard_contention_limit, 500000u);
  EXPECT_TRUE(f.relay_enabled);
}

TEST(StartupDefaults, AlertsAndHardening) {
  EXPECT_EQ(alert_level_text(AlertLevel::Info), "INFO");
  EXPECT_EQ(alert_level_text(AlertLevel::Warn), "WARN");
  EXPECT_EQ(alert_level_text(AlertLevel::Crit), "CRIT");
  EXPECT_EQ(alert_level_text(AlertLevel::Fatal), "FATAL");
  EXPECT_EQ(alert_registry_defaults().kind_values, (std::array<std::uint64_t, 4>{12, 32, 15, 128}));

  const auto h = production_hardening_defaults();
  EXPECT_EQ(h.data_dir, "./data");
  EXPECT_EQ(h.min_free_disk_mb, 10000u);
  EXPECT_EQ(h.critical_disk_mb, 1000u);
  EXPECT_EQ(h.max_memory_pct, 85.0);
  EXPECT_EQ(h.extra_pct, 80.0);
  EXPECT_EQ(h.monitor_interval_secs, 30u);
  EXPECT_EQ(h.sla_uptime_target, 0.999);
  EXPECT_EQ(h.latency_threshold_ms, 2000u);
  EXPECT_EQ(h.shutdown_timeout_secs, 30u);
  EXPECT_TRUE(h.enable_signal_handlers && h.enable_resource_monitor && h.extra_switch);
}

}  // namespace
}  // namespace velta::startup
