#pragma once
// Production hardening: the preflight checks of the host and configuration (an advisory
// report), the resource monitor that scores the node's health, and the signal task that
// records a requested shutdown. The process's own shutdown stays with start-up.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "security/hardening_config.hpp"
#include "storage/host_probes.hpp"
#include "runtime/task.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::security {

inline constexpr std::string_view kProductionHardeningTarget = "velta_blockchain::production_hardening";


// The check record and severities are the host probes' (df, ulimit, the system clock).
using PreflightCheck = storage::PreflightCheckResult;
using storage::CheckSeverity;

struct PreflightReport {
  bool ready = true;
  std::vector<PreflightCheck> checks;
};

inline constexpr std::size_t kLatencyRingCapacity = 10'000;

class ProductionHardening {
 public:
  explicit ProductionHardening(HardeningConfig config);

  const HardeningConfig config;
  const util::MonotonicClock::time_point started_at;
  std::atomic<std::uint64_t> blocks_produced{0};
  std::atomic<std::uint64_t> block_failures{0};
  std::atomic<std::uint64_t> api_requests{0};
  std::atomic<std::uint64_t> api_errors{0};
  runtime::RwLock<std::deque<double>> latency_ms;  // at most kLatencyRingCapacity samples
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> healthy{true};
};

// Builds the record and publishes it in PRODUCTION_HARDENING when that is still empty (the
// caller always gets the new record).
std::shared_ptr<ProductionHardening> init_production_hardening(HardeningConfig config);
// The published record, or null.
std::shared_ptr<ProductionHardening> production_hardening();

// The host's views the checks read; tests replace them.
struct PreflightProbes {
  // Free and total MB of the file system holding the path, or an error text.
  std::function<Result<storage::DiskSpace>(const std::string& path)> disk_space_mb;
  // True when a TCP listener can be bound on 0.0.0.0:port.
  std::function<bool(std::uint16_t port)> tcp_port_free;
  // An error text when a UDP socket cannot be bound on 0.0.0.0:0.
  std::function<std::optional<std::string>()> udp_bind_error;
  std::function<PreflightCheck()> fd_limit;
  std::function<PreflightCheck()> system_clock;
  std::filesystem::path config_dir = "config";
};

// The real host: df, sh, sockets, the wall clock and ./config.
PreflightProbes host_preflight_probes();

PreflightCheck validate_hardening_config(const HardeningConfig& config);

// The ten checks in order, each logged, then the summary line. Blocking (files, processes).
PreflightReport run_preflight_checks(const ProductionHardening& hardening, const PreflightProbes& probes);

// ---- Resource monitor and signal task ----

enum class HealthStatus : std::uint8_t { Healthy, Degraded, Unhealthy, Critical };
std::string_view health_status_text(HealthStatus status);
HealthStatus health_status_for(std::uint8_t score);

struct ComponentHealth {
  std::string name;
  std::string message;
  bool healthy = true;
  std::uint8_t score = 100;
};

struct HealthReport {
  std::vector<ComponentHealth> components;
  std::uint64_t unix_seconds = 0;
  HealthStatus status = HealthStatus::Healthy;
  std::uint8_t score = 100;
};

// One evaluation: scores the five components, logs a health that is not good, sets `healthy`.
runtime::Task<HealthReport> evaluate_health(ProductionHardening& hardening);

// Each spawns its task into `tasks` and logs, unless switched off in the configuration.
void spawn_resource_monitor(std::shared_ptr<ProductionHardening> hardening, runtime::TaskGroup& tasks);
void install_signal_handlers(std::shared_ptr<ProductionHardening> hardening, runtime::TaskGroup& tasks);

runtime::Task<void> resource_monitor_loop(std::shared_ptr<ProductionHardening> hardening);
runtime::Task<void> signal_handler_task(std::shared_ptr<ProductionHardening> hardening);

}  // namespace velta::security
