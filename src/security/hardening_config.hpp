#pragma once
// The settings of production hardening: preflight thresholds, the monitor period and the
// switches of the monitor and the signal task.
#include <cstdint>
#include <string>

namespace velta::security {

struct HardeningConfig {
  std::string data_dir = "./data";  // start-up replaces it with the node's data directory
  std::uint64_t min_free_disk_mb = 10000;
  std::uint64_t critical_disk_mb = 1000;
  double max_memory_pct = 85.0;
  double extra_pct = 80.0;  // carried, read by nothing
  std::uint64_t monitor_interval_secs = 30;
  double sla_uptime_target = 0.999;
  std::uint64_t latency_threshold_ms = 2000;
  std::uint64_t shutdown_timeout_secs = 30;
  bool extra_switch = true;  // carried, read by nothing
  bool enable_signal_handlers = true;
  bool enable_resource_monitor = true;
};

}  // namespace velta::security
