#include "security/production_hardening.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::security {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using util::log::Level;

struct PreflightRig {
  PreflightRig() {
    config.data_dir = (dir.path() / "data").string();
    probes.disk_space_mb = [this](const std::string&) -> Result<storage::DiskSpace> {
      if (disk_error) return Err(*disk_error);
      return storage::DiskSpace{free_mb, 100'000};
    };
    probes.tcp_port_free = [this](std::uint16_t port) { return port != taken_port; };
    probes.udp_bind_error = [] { return std::optional<std::string>(); };
    probes.fd_limit = [] { return PreflightCheck{"File Descriptors", "FD limit: 1048576", {}, true, CheckSeverity::INFO}; };
    probes.system_clock = [] { return PreflightCheck{"System Clock", "System clock OK", {}, true, CheckSeverity::INFO}; };
    probes.config_dir = dir.path() / "config";
  }
  PreflightReport run() {
    ProductionHardening hardening(config);
    return run_preflight_checks(hardening, probes);
  }
  const PreflightCheck& check(const PreflightReport& report, std::string_view name) {
    for (const auto& c : report.checks) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no check");
  }

  test_support::TempDir dir;
  HardeningConfig config;
  PreflightProbes probes;
  std::uint64_t free_mb = 50'000;
  std::optional<std::string> disk_error;
  std::uint16_t taken_port = 0;
};

TEST(Preflight, DiskSpaceThresholds) {
  struct Case {
    std::uint64_t free_mb;
    bool passed;
    CheckSeverity severity;
    const char* message;
    bool ready;
  };
  const Case cases[] = {
      {50'000, true, CheckSeverity::INFO, "50000 MB free disk space", true},
      {5'000, true, CheckSeverity::WARN, "5000 MB free (warning threshold: 10000 MB)", true},
      {500, false, CheckSeverity::FATAL, "Only 500 MB free (critical threshold: 1000 MB)", false},
  };
  for (const Case& c : cases) {
    PreflightRig rig;
    rig.free_mb = c.free_mb;
    const PreflightReport report = rig.run();
    const PreflightCheck& disk = rig.check(report, "Disk Space");
    EXPECT_EQ(disk.passed, c.passed);
    EXPECT_EQ(disk.severity, c.severity);
    EXPECT_EQ(disk.message, c.message);
    EXPECT_EQ(report.ready, c.ready);
  }
  PreflightRig rig;
  rig.disk_error = "Failed to run df: gone";
  const PreflightCheck disk = rig.check(rig.run(), "Disk Space");
  EXPECT_EQ(disk.message, "Could not determine disk space: Failed to run df: gone");
  EXPECT_EQ(disk.severity, CheckSeverity::WARN);
}

TEST(Preflight, ReportsInOrderAndLogsTheSummary) {
  CapturedLog log;
  PreflightRig rig;
  rig.free_mb = 500;
  rig.taken_port = 8080;
  const PreflightReport report = rig.run();
  std::vector<std::string> names;
  for (const auto& c : report.checks) names.push_back(c.name);
  const std::vector<std::string> expected{"Data Directory", "Disk Space", "Port Availability", "Keypair Files",
                                          "Database",       "System Clock", "Network",         "File Descriptors",
                                          "Memory",         "Configuration"};
  EXPECT_EQ(names, expected);
  const PreflightCheck& ports = rig.check(report, "Port Availability");
  EXPECT_EQ(ports.message, "Ports [8080] already in use (will use configured ports)");
  EXPECT_EQ(ports.severity, CheckSeverity::WARN);
  EXPECT_EQ(rig.check(report, "Data Directory").message,
            "Created data directory " + rig.config.data_dir);
  const auto lines = log.messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "🏭 Running pre-flight checks...");
  EXPECT_EQ(lines[1], "✅ [INFO] Data Directory: Created data directory " + rig.config.data_dir);
  EXPECT_TRUE(log.contains("❌ [FATAL] Disk Space: Only 500 MB free (critical threshold: 1000 MB)"));
  EXPECT_TRUE(log.contains("   💡 Recommendation: Free disk space or expand volume immediately"));
  EXPECT_EQ(lines.back(), "🏭 Pre-flight: 9/10 checks passed (BLOCKED)");
}

TEST(Preflight, DataDirectoryAndFiles) {
  PreflightRig rig;
  std::filesystem::create_directories(rig.config.data_dir + "/validator_db");
  std::ofstream(rig.config.data_dir + "/validator_db/LOCK") << "";
  std::filesystem::create_directories(rig.probes.config_dir);
  std::ofstream(rig.probes.config_dir / "genesis.json") << "{}";
  std::ofstream(rig.probes.config_dir / "notes.txt") << "";
  PreflightReport report = rig.run();
  EXPECT_EQ(rig.check(report, "Data Directory").message, "Data directory " + rig.config.data_dir + " exists and is writable");
  EXPECT_FALSE(std::filesystem::exists(rig.config.data_dir + "/.preflight_test"));
  EXPECT_EQ(rig.check(report, "Keypair Files").message, "Found 1 keypair file(s) in config/");
  EXPECT_EQ(rig.check(report, "Database").severity, CheckSeverity::WARN);

  PreflightRig file_rig;
  std::ofstream(file_rig.config.data_dir) << "not a folder";
  report = file_rig.run();
  const PreflightCheck& data = file_rig.check(report, "Data Directory");
  EXPECT_FALSE(data.passed);
  EXPECT_EQ(data.severity, CheckSeverity::FATAL);
  EXPECT_EQ(file_rig.check(report, "Keypair Files").message, "Config directory not found (keypairs will be auto-generated)");
  EXPECT_EQ(file_rig.check(report, "Database").message, "Fresh database (will be created on first run)");
  EXPECT_FALSE(report.ready);
}

TEST(Preflight, ConfigurationBounds) {
  struct Case {
    void (*change)(HardeningConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](HardeningConfig&) {}, "Configuration validated successfully"},
      {[](HardeningConfig& c) { c.max_memory_pct = 10; c.sla_uptime_target = 0.5; }, "Configuration validated successfully"},
      {[](HardeningConfig& c) { c.max_memory_pct = 100; c.sla_uptime_target = 1.0; }, "Configuration validated successfully"},
      {[](HardeningConfig& c) { c.max_memory_pct = 9.9; }, "Config issues: max_memory_pct out of range (10-100)"},
      {[](HardeningConfig& c) { c.sla_uptime_target = 1.01; }, "Config issues: sla_uptime_target out of range (0.5-1.0)"},
      {[](HardeningConfig& c) {
         c.min_free_disk_mb = 10;
         c.shutdown_timeout_secs = 0;
       },
       "Config issues: min_free_disk_mb < critical_disk_mb; shutdown_timeout_secs is 0 (no graceful shutdown)"},
  };
  for (const Case& c : cases) {
    HardeningConfig config;
    c.change(config);
    const PreflightCheck check = validate_hardening_config(config);
    EXPECT_EQ(check.message, c.message);
    EXPECT_EQ(check.passed, std::string_view(c.message).starts_with("Configuration"));
  }
  // A failed configuration check only warns: the report stays ready.
  PreflightRig rig;
  rig.config.shutdown_timeout_secs = 0;
  const PreflightReport report = rig.run();
  EXPECT_TRUE(report.ready);
  EXPECT_EQ(rig.check(report, "Configuration").severity, CheckSeverity::WARN);
}

TEST(ProductionHardening, ASecondInitKeepsTheFirst) {
  auto first = init_production_hardening({});
  auto second = init_production_hardening({});
  EXPECT_NE(first, second);
  EXPECT_EQ(production_hardening(), first);
}

struct MonitorRig {
  MonitorRig() { runtime::use_test_clock(ctx, clock); }
  ~MonitorRig() { runtime::run_to_completion(ctx, tasks.stop()); }
  void advance(runtime::Duration by) {
    mono.advance(by);
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
  HealthReport evaluate(ProductionHardening& h) { return runtime::run_to_completion(ctx, evaluate_health(h)); }

  util::FakeMonotonicClock mono{util::MonotonicClock::time_point(100h)};
  util::ScopedMonotonicClock scoped{mono};
  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
};

TEST(ResourceMonitor, ScoresTheComponents) {
  CapturedLog log;
  MonitorRig rig;
  auto hardening = std::make_shared<ProductionHardening>(HardeningConfig{});
  rig.mono.advance(30s);
  HealthReport report = rig.evaluate(*hardening);
  EXPECT_EQ(report.components[0].message, "30s uptime");
  EXPECT_FALSE(report.components[0].healthy);
  EXPECT_EQ(report.components[1].message, "100.0% success rate (0/0)");
  EXPECT_EQ(report.components[2].message, "100.00% success (0 total)");
  EXPECT_EQ(report.score, 90);
  EXPECT_EQ(report.status, HealthStatus::Healthy);
  EXPECT_TRUE(log.messages().empty());

  rig.mono.advance(31s);
  runtime::run_to_completion(rig.ctx, [&]() -> runtime::Task<void> {
    auto ring = co_await hardening->latency_ms.write();
    ring->assign({1000.0, 1400.0});
  }());
  report = rig.evaluate(*hardening);
  EXPECT_EQ(report.components[3].message, "Score: 75/100");
  EXPECT_TRUE(report.components[3].healthy);
  EXPECT_EQ(report.score, 95);

  hardening->blocks_produced = 80;
  hardening->block_failures = 20;
  report = rig.evaluate(*hardening);
  EXPECT_EQ(report.score, 91);  // 100 + 80 + 100 + 75 + 100
  hardening->api_requests = 10;
  hardening->api_errors = 5;
  report = rig.evaluate(*hardening);
  EXPECT_EQ(report.status, HealthStatus::Degraded);  // 100 + 80 + 50 + 75 + 100 = 405 / 5 = 81
  EXPECT_TRUE(log.has("🏭 Health DEGRADED (score: 81): Block Production: 80.0% success rate (80/100), API Success: "
                      "50.00% success (10 total)",
                      Level::warn));
  hardening->shutdown_requested = true;
  hardening->api_errors = 10;
  report = rig.evaluate(*hardening);
  EXPECT_EQ(report.status, HealthStatus::Unhealthy);  // 100 + 80 + 0 + 75 + 0 = 51
  EXPECT_TRUE(log.has("🏭 Health UNHEALTHY (score: 51)", Level::error));
  EXPECT_TRUE(hardening->healthy);
}

TEST(ResourceMonitor, HealthStatusBands) {
  const std::pair<int, HealthStatus> cases[] = {{100, HealthStatus::Healthy},  {90, HealthStatus::Healthy},
                                                {89, HealthStatus::Degraded},  {70, HealthStatus::Degraded},
                                                {69, HealthStatus::Unhealthy}, {40, HealthStatus::Unhealthy},
                                                {39, HealthStatus::Critical},  {101, HealthStatus::Critical}};
  for (auto [score, status] : cases) EXPECT_EQ(health_status_for(static_cast<std::uint8_t>(score)), status) << score;
}

TEST(ResourceMonitor, EvaluatesAtOnceThenEveryPeriodUntilShutdown) {
  CapturedLog log("velta_blockchain::production_hardening=info");
  MonitorRig rig;
  auto hardening = std::make_shared<ProductionHardening>(HardeningConfig{});
  spawn_resource_monitor(hardening, rig.tasks);
  rig.ctx.poll();
  EXPECT_TRUE(log.contains("🏭 Resource monitor started (interval: 30s)"));
  // A failing component makes every evaluation visible in the log.
  hardening->api_requests = 1;
  hardening->api_errors = 1;
  rig.advance(29s);
  EXPECT_EQ(log.count("🏭 Health"), 0u);
  rig.advance(1s);
  EXPECT_EQ(log.count("🏭 Health"), 1u);
  hardening->shutdown_requested = true;
  rig.advance(30s);
  EXPECT_EQ(log.count("🏭 Health"), 1u);
  EXPECT_TRUE(log.contains("🏭 Resource monitor shutting down"));
  EXPECT_EQ(rig.tasks.size(), 0u);
}

TEST(ResourceMonitor, SwitchesOff) {
  CapturedLog log;
  MonitorRig rig;
  HardeningConfig config;
  config.enable_resource_monitor = false;
  config.enable_signal_handlers = false;
  auto hardening = std::make_shared<ProductionHardening>(config);
  spawn_resource_monitor(hardening, rig.tasks);
  install_signal_handlers(hardening, rig.tasks);
  EXPECT_EQ(rig.tasks.size(), 0u);
  EXPECT_TRUE(log.messages().empty());
}

TEST(SignalTask, RecordsTheFirstSignalOnly) {
  CapturedLog log;
  MonitorRig rig;
  // Stands for the node's own shutdown listener, which keeps later signals from ending the process.
  boost::asio::signal_set keeper(rig.ctx, SIGINT, SIGTERM);
  auto hardening = std::make_shared<ProductionHardening>(HardeningConfig{});
  install_signal_handlers(hardening, rig.tasks);
  rig.ctx.poll();
  ASSERT_EQ(::raise(SIGTERM), 0);
  for (int i = 0; i < 1000 && !hardening->shutdown_requested; ++i) rig.ctx.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hardening->shutdown_requested);
  const std::vector<std::string> expected{"🏭 Signal handlers installed", "🏭 Received SIGTERM",
                                          "🏭 Graceful shutdown requested",
                                          "🏭 Graceful shutdown initiated (timeout: 30s)"};
  EXPECT_EQ(log.messages(), expected);
  ASSERT_EQ(::raise(SIGINT), 0);
  rig.ctx.poll();
  EXPECT_EQ(log.count("Received SIGINT"), 0u);
  keeper.cancel();
}

}  // namespace
}  // namespace velta::security
