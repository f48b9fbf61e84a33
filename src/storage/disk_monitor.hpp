#pragma once
// The disk-space watchdog: samples the free space of the disk holding the main database,
// classifies it (normal, warning, critical, emergency), logs each change of level, posts a
// JSON alert to an optional webhook, and under critical or emergency pressure runs the prune
// callback. Emergency is read-only mode: ingress refuses new transactions.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "storage/host_probes.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::storage {

struct DiskMonitorConfig {
  std::string data_path = "./data";        // start-up replaces it with the database directory
  std::optional<std::string> webhook_url;  // VELTA_DISK_ALERT_WEBHOOK as set (empty stays empty)
  std::uint64_t poll_interval_secs = 30;
  double warn_pct = 75.0;
  double crit_pct = 90.0;
  double emerg_pct = 95.0;
  std::uint64_t min_free_mb = 20480;  // VELTA_DISK_MIN_FREE_MB, MiB, trimmed
  // Pruning limits of the watchdog's consumer: blocks kept by the prune callback, and a
  // second limit whose use the watchdog defines.
  std::uint64_t prune_keep_blocks = 200000;
  std::uint64_t prune_secondary_limit = 100000;
};

enum class DiskLevel : std::uint8_t { Normal = 0, Warning = 1, Critical = 2, Emergency = 3 };
std::string_view disk_level_name(DiskLevel level);

// The level of a sample: normal with `min_free_mb` free, else by the used percentage.
DiskLevel classify_disk_level(const DiskMonitorConfig& config, std::uint64_t free_mb, double used_pct);
// (total - free) / total * 100; 0 for a total of 0.
double disk_used_pct(std::uint64_t free_mb, std::uint64_t total_mb);
// The watchdog period: poll_interval_secs, at least 5 s.
std::uint64_t disk_watchdog_period_secs(const DiskMonitorConfig& config);

// The alert body, keys in name order: data_path, free_mb, level, total_mb, ts_unix, used_pct.
std::string disk_alert_payload(const std::string& data_path, std::uint64_t free_mb, DiskLevel level,
                               std::uint64_t total_mb, std::uint64_t ts_unix, double used_pct);

// POSTs `payload` as JSON to `url` once (5 s time-out, on the blocking pool). A failure is a
// warning carrying libcurl's error text only, never the URL.
runtime::Task<void> send_disk_alert(std::string url, std::string payload);

class DiskMonitor {
 public:
  using Probe = std::function<runtime::Task<Result<DiskSpace>>(std::string path)>;
  using AlertSender = std::function<runtime::Task<void>(std::string url, std::string payload)>;
  using PruneCallback = std::function<runtime::Task<void>()>;

  // Without a probe, df on the blocking pool; without a sender, send_disk_alert.
  explicit DiskMonitor(DiskMonitorConfig config, Probe probe = {}, AlertSender alert = {});

  const DiskMonitorConfig& config() const { return config_; }
  void set_prune_callback(PruneCallback callback);

  DiskLevel level() const;
  bool read_only() const { return level() == DiskLevel::Emergency; }
  std::uint64_t free_mb() const { return free_mb_.load(); }
  std::uint64_t total_mb() const { return total_mb_.load(); }
  std::uint64_t last_tick_unix() const { return last_tick_unix_.load(); }

  // One sample: probe, level, the transition line and alert (spawned in `alerts`) on a
  // change, and the prune callback awaited under critical or emergency pressure.
  runtime::Task<void> tick(runtime::TaskGroup& alerts);

  // Whether this call is the first (the watchdog starts once).
  bool mark_started() { return !started_.exchange(true); }

 private:
  DiskMonitorConfig config_;
  Probe probe_;
  AlertSender alert_;
  mutable std::shared_mutex prune_mutex_;
  PruneCallback prune_;
  std::atomic<std::uint8_t> level_{0};
  std::atomic<std::uint64_t> free_mb_{0};
  std::atomic<std::uint64_t> total_mb_{0};
  std::atomic<std::uint64_t> last_tick_unix_{0};
  std::atomic<bool> started_{false};
};

// Ticks every period (first tick at once, missed ticks back to back); never returns.
runtime::Task<void> disk_monitor_loop(std::shared_ptr<DiskMonitor> monitor, runtime::TaskGroup& alerts);

// Starts the loop in `tasks` once per monitor and logs "💾 [DISK_MON] Watchdog started ({}s
// interval)"; later calls do nothing. Returns whether it started the loop.
bool start_disk_watchdog(const std::shared_ptr<DiskMonitor>& monitor, runtime::TaskGroup& tasks);

// The process-wide watchdog.
inline util::SetOnce<std::shared_ptr<DiskMonitor>> DISK_MONITOR{"DISK_MONITOR"};
// Whether the process-wide watchdog is at emergency.
bool disk_read_only();

}  // namespace velta::storage
