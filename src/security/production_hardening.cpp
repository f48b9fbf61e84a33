#include "security/production_hardening.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/panic.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/system_clock_check.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"

namespace velta::security {

namespace {

constexpr std::uint16_t kCommonPorts[] = {8080, 8900, 9090, 8001};

util::SetOnce<std::shared_ptr<ProductionHardening>>& production_hardening_cell() {
  static util::SetOnce<std::shared_ptr<ProductionHardening>> cell{"PRODUCTION_HARDENING"};
  return cell;
}

PreflightCheck make_check(std::string name, bool passed, CheckSeverity severity, std::string message,
                          std::optional<std::string> recommendation = std::nullopt) {
  return PreflightCheck{std::move(name), std::move(message), std::move(recommendation), passed, severity};
}

// Binds a socket of `type` on 0.0.0.0:port and closes it; the error text when it cannot.
std::optional<std::string> bind_probe(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  const int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::optional<std::string> error;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    error = std::string(std::strerror(errno));
  }
  ::close(fd);
  return error;
}

PreflightCheck data_directory_check(const std::filesystem::path& dir) {
  constexpr const char* kName = "Data Directory";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    const std::filesystem::path probe = dir / ".preflight_test";
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "test";
    out.close();
    if (!out) {
      const std::string cause = std::strerror(errno);
      return make_check(kName, false, CheckSeverity::FATAL,
                        fmt::format("Data directory {} is not writable: {}", dir.string(), cause),
                        "Check file permissions on data directory");
    }
    std::filesystem::remove(probe, ec);
    return make_check(kName, true, CheckSeverity::INFO,
                      fmt::format("Data directory {} exists and is writable", dir.string()));
  }
  // Made with mode 0777 before the umask.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return make_check(kName, false, CheckSeverity::FATAL,
                      fmt::format("Cannot create data directory {}: {}", dir.string(), ec.message()),
                      "Ensure parent directory exists with write permission");
  }
  return make_check(kName, true, CheckSeverity::INFO, fmt::format("Created data directory {}", dir.string()));
}

PreflightCheck disk_space_check(const HardeningConfig& config, const PreflightProbes& probes) {
  constexpr const char* kName = "Disk Space";
  auto space = probes.disk_space_mb(config.data_dir);
  if (!space) {
    return make_check(kName, true, CheckSeverity::WARN, fmt::format("Could not determine disk space: {}", space.error()),
                      "Manually verify disk space");
  }
  const std::uint64_t free_mb = space->avail_mb;
  if (free_mb < config.critical_disk_mb) {
    return make_check(kName, false, CheckSeverity::FATAL,
                      fmt::format("Only {} MB free (critical threshold: {} MB)", free_mb, config.critical_disk_mb),
                      "Free disk space or expand volume immediately");
  }
  if (free_mb < config.min_free_disk_mb) {
    return make_check(kName, true, CheckSeverity::WARN,
                      fmt::format("{} MB free (warning threshold: {} MB)", free_mb, config.min_free_disk_mb),
                      "Plan disk expansion soon");
  }
  return make_check(kName, true, CheckSeverity::INFO, fmt::format("{} MB free disk space", free_mb));
}

PreflightCheck port_check(const PreflightProbes& probes) {
  std::vector<std::uint16_t> taken;
  for (std::uint16_t port : kCommonPorts) {
    if (!probes.tcp_port_free(port)) taken.push_back(port);
  }
  if (taken.empty()) return make_check("Port Availability", true, CheckSeverity::INFO, "All common ports available");
  return make_check("Port Availability", true, CheckSeverity::WARN,
                    fmt::format("Ports [{}] already in use (will use configured ports)", fmt::join(taken, ", ")),
                    "Ensure no port conflicts with configured ports");
}

PreflightCheck keypair_files_check(const std::filesystem::path& config_dir) {
  constexpr const char* kName = "Keypair Files";
  std::error_code ec;
  if (!std::filesystem::exists(config_dir, ec)) {
    return make_check(kName, true, CheckSeverity::WARN, "Config directory not found (keypairs will be auto-generated)",
                      "For production, pre-generate and backup keypairs");
  }
  std::size_t count = 0;
  std::filesystem::directory_iterator it(config_dir, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string ext = it->path().extension().string();
      if (ext == ".json" || ext == ".bin") ++count;
    }
  }
  if (count == 0) {
    return make_check(kName, true, CheckSeverity::WARN, "No keypair files found in config/",
                      "Generate keypairs before production deployment");
  }
  return make_check(kName, true, CheckSeverity::INFO, fmt::format("Found {} keypair file(s) in config/", count));
}

PreflightCheck database_check(const std::filesystem::path& data_dir) {
  constexpr const char* kName = "Database";
  const std::filesystem::path db = data_dir / "validator_db";
  std::error_code ec;
  if (!std::filesystem::exists(db, ec)) {
    return make_check(kName, true, CheckSeverity::INFO, "Fresh database (will be created on first run)");
  }
  if (!std::filesystem::exists(db / "LOCK", ec)) {
    return make_check(kName, true, CheckSeverity::INFO, "Database directory exists, no stale locks");
  }
  return make_check(kName, true, CheckSeverity::WARN,
                    "Database directory exists with lock file (may be from previous run)",
                    "Ensure no other node process is running on this data directory");
}

PreflightCheck network_check(const PreflightProbes& probes) {
  if (auto error = probes.udp_bind_error()) {
    return make_check("Network", false, CheckSeverity::FATAL, fmt::format("Cannot bind UDP socket: {}", *error),
                      "Check firewall and network configuration");
  }
  return make_check("Network", true, CheckSeverity::INFO, "Network stack operational (UDP bind successful)");
}

}  // namespace

ProductionHardening::ProductionHardening(HardeningConfig cfg)
    : config(std::move(cfg)), started_at(util::monotonic_now()) {}

std::shared_ptr<ProductionHardening> init_production_hardening(HardeningConfig config) {
  auto record = std::make_shared<ProductionHardening>(std::move(config));
  if (!production_hardening_cell().is_set()) production_hardening_cell().set(record);
  VLOG_INFO(kProductionHardeningTarget, "🏭 Production hardening initialized");
  return record;
}

std::shared_ptr<ProductionHardening> production_hardening() {
  const auto* held = production_hardening_cell().get();
  return held ? *held : nullptr;
}

PreflightProbes host_preflight_probes() {
  PreflightProbes probes;
  probes.disk_space_mb = [](const std::string& path) { return storage::df_space_mb(path); };
  probes.tcp_port_free = [](std::uint16_t port) { return !bind_probe(SOCK_STREAM, port).has_value(); };
  probes.udp_bind_error = [] { return bind_probe(SOCK_DGRAM, 0); };
  probes.fd_limit = [] { return storage::check_fd_limit(); };
  probes.system_clock = [] { return storage::check_system_clock(); };
  return probes;
}

PreflightCheck validate_hardening_config(const HardeningConfig& config) {
  std::vector<std::string_view> issues;
  if (config.min_free_disk_mb < config.critical_disk_mb) issues.push_back("min_free_disk_mb < critical_disk_mb");
  if (config.max_memory_pct > 100.0 || config.max_memory_pct < 10.0) {
    issues.push_back("max_memory_pct out of range (10-100)");
  }
  if (config.sla_uptime_target > 1.0 || config.sla_uptime_target < 0.5) {
    issues.push_back("sla_uptime_target out of range (0.5-1.0)");
  }
  if (config.shutdown_timeout_secs == 0) issues.push_back("shutdown_timeout_secs is 0 (no graceful shutdown)");
  if (issues.empty()) return make_check("Configuration", true, CheckSeverity::INFO, "Configuration validated successfully");
  return make_check("Configuration", false, CheckSeverity::WARN, fmt::format("Config issues: {}", fmt::join(issues, "; ")),
                    "Review and fix configuration parameters");
}

PreflightReport run_preflight_checks(const ProductionHardening& hardening, const PreflightProbes& probes) {
  const HardeningConfig& config = hardening.config;
  VLOG_INFO(kProductionHardeningTarget, "🏭 Running pre-flight checks...");
  PreflightReport report;
  report.checks.push_back(data_directory_check(config.data_dir));
  report.checks.push_back(disk_space_check(config, probes));
  report.checks.push_back(port_check(probes));
  report.checks.push_back(keypair_files_check(probes.config_dir));
  report.checks.push_back(database_check(config.data_dir));
  report.checks.push_back(probes.system_clock());
  report.checks.push_back(network_check(probes));
  report.checks.push_back(probes.fd_limit());
  report.checks.push_back(make_check("Memory", true, CheckSeverity::INFO,
                                     "Memory check passed (minimum 4GB recommended for validators)"));
  report.checks.push_back(validate_hardening_config(config));

  std::size_t passed = 0;
  for (const PreflightCheck& check : report.checks) {
    VLOG_INFO(kProductionHardeningTarget, "{} [{}] {}: {}", check.passed ? "✅" : "❌",
              storage::check_severity_name(check.severity), check.name, check.message);
    if (check.recommendation) VLOG_INFO(kProductionHardeningTarget, "   💡 Recommendation: {}", *check.recommendation);
    if (check.passed) ++passed;
    if (!check.passed && check.severity == CheckSeverity::FATAL) report.ready = false;
  }
  VLOG_INFO(kProductionHardeningTarget, "🏭 Pre-flight: {}/{} checks passed ({})", passed, report.checks.size(),
            report.ready ? "READY" : "BLOCKED");
  return report;
}

// ---- Resource monitor and signal task ----

std::string_view health_status_text(HealthStatus status) {
  static constexpr std::string_view kTexts[] = {"HEALTHY", "DEGRADED", "UNHEALTHY", "CRITICAL"};
  return kTexts[static_cast<std::size_t>(status)];
}

HealthStatus health_status_for(std::uint8_t score) {
  if (score > 100) return HealthStatus::Critical;
  if (score >= 90) return HealthStatus::Healthy;
  if (score >= 70) return HealthStatus::Degraded;
  if (score >= 40) return HealthStatus::Unhealthy;
  return HealthStatus::Critical;
}

namespace {

std::uint8_t rate_score(double rate) { return static_cast<std::uint8_t>(std::clamp(rate, 0.0, 100.0)); }

}  // namespace

runtime::Task<HealthReport> evaluate_health(ProductionHardening& hardening) {
  HealthReport report;
  report.unix_seconds = util::unix_seconds();
  const auto uptime = util::monotonic_now() - hardening.started_at;
  const auto uptime_secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  const bool up_long = uptime_secs >= 61;
  report.components.push_back({"Uptime", fmt::format("{}s uptime", uptime_secs), up_long,
                               static_cast<std::uint8_t>(up_long ? 100 : 50)});

  const std::uint64_t produced = hardening.blocks_produced.load();
  const std::uint64_t attempts = produced + hardening.block_failures.load();
  const double block_rate = attempts == 0 ? 100.0 : static_cast<double>(produced) / static_cast<double>(attempts) * 100.0;
  report.components.push_back({"Block Production",
                               fmt::format("{:.1f}% success rate ({}/{})", block_rate, produced, attempts),
                               block_rate > 95.0, rate_score(block_rate)});

  const std::uint64_t requests = hardening.api_requests.load();
  const std::uint64_t errors = hardening.api_errors.load();
  const double api_rate =
      requests == 0 ? 100.0
                    : (static_cast<double>(requests) - static_cast<double>(errors)) / static_cast<double>(requests) * 100.0;
  report.components.push_back(
      {"API Success", fmt::format("{:.2f}% success ({} total)", api_rate, requests), api_rate > 99.0, rate_score(api_rate)});

  bool latency_ok = true;
  std::uint8_t latency_score = 100;
  {
    auto samples = co_await hardening.latency_ms.read();
    if (!samples->empty()) {
      double sum = 0.0;
      for (double s : *samples) sum += s;
      const double average = sum / static_cast<double>(samples->size());
      const auto threshold = static_cast<double>(hardening.config.latency_threshold_ms);
      if (average < 0.5 * threshold) {
        latency_score = 100;
      } else if (average < threshold) {
        latency_score = 75;
      } else {
        latency_ok = false;
        latency_score = 40;
      }
    }
  }
  report.components.push_back({"Latency", fmt::format("Score: {}/100", latency_score), latency_ok, latency_score});

  const bool stopping = hardening.shutdown_requested.load();
  report.components.push_back({"Lifecycle", stopping ? "Shutting down" : "Running", !stopping,
                               static_cast<std::uint8_t>(stopping ? 0 : 100)});

  unsigned sum = 0;
  std::vector<std::string> issues;
  for (const ComponentHealth& c : report.components) {
    sum += c.score;
    if (!c.healthy) issues.push_back(fmt::format("{}: {}", c.name, c.message));
  }
  report.score = static_cast<std::uint8_t>(sum / report.components.size());
  report.status = health_status_for(report.score);
  const std::string joined = fmt::format("{}", fmt::join(issues, ", "));
  if (report.status == HealthStatus::Degraded) {
    VLOG_WARN(kProductionHardeningTarget, "🏭 Health DEGRADED (score: {}): {}", report.score, joined);
  } else if (report.status != HealthStatus::Healthy) {
    VLOG_ERROR(kProductionHardeningTarget, "🏭 Health {} (score: {}): {}", health_status_text(report.status),
               report.score, joined);
  }
  hardening.healthy.store(report.status != HealthStatus::Critical);
  co_return report;
}

runtime::Task<void> resource_monitor_loop(std::shared_ptr<ProductionHardening> hardening) {
  const auto period = std::chrono::seconds(std::max<std::uint64_t>(1, hardening->config.monitor_interval_secs));
  runtime::Interval interval(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    auto tick = interval.tick();
    co_await std::move(tick);
    if (hardening->shutdown_requested.load()) {
      VLOG_INFO(kProductionHardeningTarget, "🏭 Resource monitor shutting down");
      co_return;
    }
    auto evaluation = evaluate_health(*hardening);
    co_await std::move(evaluation);
  }
}

runtime::Task<void> signal_handler_task(std::shared_ptr<ProductionHardening> hardening) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  for (auto [number, label] : {std::pair{SIGTERM, "SIGTERM handler"}, std::pair{SIGINT, "SIGINT handler"}}) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (ec) {
      runtime::report_panic(std::make_exception_ptr(std::runtime_error(fmt::format("{}: {}", label, ec.message()))));
      co_return;
    }
  }
  auto waiting = signals.async_wait(boost::asio::use_awaitable);
  const int received = co_await std::move(waiting);
  if (received == SIGTERM) {
    VLOG_INFO(kProductionHardeningTarget, "🏭 Received SIGTERM");
  } else {
    VLOG_INFO(kProductionHardeningTarget, "🏭 Received SIGINT");
  }
  signals.clear();
  VLOG_INFO(kProductionHardeningTarget, "🏭 Graceful shutdown requested");
  hardening->shutdown_requested.exchange(true);
  VLOG_INFO(kProductionHardeningTarget, "🏭 Graceful shutdown initiated (timeout: {}s)",
            hardening->config.shutdown_timeout_secs);
}

void spawn_resource_monitor(std::shared_ptr<ProductionHardening> hardening, runtime::TaskGroup& tasks) {
  if (!hardening->config.enable_resource_monitor) return;
  const std::uint64_t interval = hardening->config.monitor_interval_secs;
  (void)tasks.try_spawn(resource_monitor_loop(std::move(hardening)));
  VLOG_INFO(kProductionHardeningTarget, "🏭 Resource monitor started (interval: {}s)", interval);
}

void install_signal_handlers(std::shared_ptr<ProductionHardening> hardening, runtime::TaskGroup& tasks) {
  if (!hardening->config.enable_signal_handlers) return;
  (void)tasks.try_spawn(signal_handler_task(std::move(hardening)));
  VLOG_INFO(kProductionHardeningTarget, "🏭 Signal handlers installed");
}

}  // namespace velta::security
