#include "storage/disk_monitor.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/database.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

constexpr std::uint64_t kMinDiskWatchdogPeriodSecs = 5;
constexpr long kDiskAlertTimeoutMs = 5'000;

std::size_t disk_alert_discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

runtime::Task<Result<DiskSpace>> df_probe_on_pool(std::string path) {
  auto job = runtime::run_blocking([path] { return df_space_mb(path); });
  co_return co_await std::move(job);
}

}  // namespace

std::string_view disk_level_name(DiskLevel level) {
  static constexpr std::array<std::string_view, 4> kNames = {"normal", "warning", "critical", "emergency"};
  return kNames[static_cast<std::size_t>(level)];
}

double disk_used_pct(std::uint64_t free_mb, std::uint64_t total_mb) {
  if (total_mb == 0) return 0.0;
  return static_cast<double>(total_mb - std::min(free_mb, total_mb)) / static_cast<double>(total_mb) * 100.0;
}

DiskLevel classify_disk_level(const DiskMonitorConfig& config, std::uint64_t free_mb, double used_pct) {
  if (free_mb >= config.min_free_mb) return DiskLevel::Normal;
  if (used_pct >= config.emerg_pct) return DiskLevel::Emergency;
  if (used_pct >= config.crit_pct) return DiskLevel::Critical;
  if (used_pct >= config.warn_pct) return DiskLevel::Warning;
  return DiskLevel::Normal;
}

std::uint64_t disk_watchdog_period_secs(const DiskMonitorConfig& config) {
  return std::max(config.poll_interval_secs, kMinDiskWatchdogPeriodSecs);
}

std::string disk_alert_payload(const std::string& data_path, std::uint64_t free_mb, DiskLevel level,
                               std::uint64_t total_mb, std::uint64_t ts_unix, double used_pct) {
  nlohmann::json body{{"data_path", data_path}, {"free_mb", free_mb},   {"level", disk_level_name(level)},
                      {"total_mb", total_mb},   {"ts_unix", ts_unix},   {"used_pct", used_pct}};
  return body.dump();
}

runtime::Task<void> send_disk_alert(std::string url, std::string payload) {
  auto post = runtime::run_blocking([url = std::move(url), payload = std::move(payload)] {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      VLOG_WARN(kStorageLogTarget, "💾 [DISK_MON] webhook client build failed: {}", "curl_easy_init failed");
      return;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kDiskAlertTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, disk_alert_discard);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // libcurl's own text only: the URL may carry the webhook's secret.
    if (code != CURLE_OK) VLOG_WARN(kStorageLogTarget, "💾 [DISK_MON] webhook POST failed: {}", curl_easy_strerror(code));
  });
  co_await std::move(post);
}

DiskMonitor::DiskMonitor(DiskMonitorConfig config, Probe probe, AlertSender alert)
    : config_(std::move(config)),
      probe_(probe ? std::move(probe) : Probe(df_probe_on_pool)),
      alert_(alert ? std::move(alert) : AlertSender(send_disk_alert)) {}

void DiskMonitor::set_prune_callback(PruneCallback callback) {
  std::unique_lock lock(prune_mutex_);
  prune_ = std::move(callback);
}

DiskLevel DiskMonitor::level() const {
  const std::uint8_t raw = level_.load();
  return raw <= static_cast<std::uint8_t>(DiskLevel::Emergency) ? static_cast<DiskLevel>(raw) : DiskLevel::Normal;
}

runtime::Task<void> DiskMonitor::tick(runtime::TaskGroup& alerts) {
  const std::uint64_t now = util::unix_seconds();
  last_tick_unix_.store(now);
  auto probing = probe_(config_.data_path);
  auto probed = co_await std::move(probing);
  if (!probed) {
    VLOG_WARN(kStorageLogTarget, "💾 [DISK_MON] probe failed for {}: {}", config_.data_path, probed.error());
    co_return;
  }
  free_mb_.store(probed->avail_mb);
  total_mb_.store(probed->total_mb);
  const double used = disk_used_pct(probed->avail_mb, probed->total_mb);
  const DiskLevel next = classify_disk_level(config_, probed->avail_mb, used);
  const std::uint8_t raw_previous = level_.exchange(static_cast<std::uint8_t>(next));
  const DiskLevel previous = raw_previous <= 3 ? static_cast<DiskLevel>(raw_previous) : DiskLevel::Normal;
  if (previous != next) {
    const std::string line = fmt::format("💾 [DISK_MON] {} → {} | used={:.2f}% free={} MB total={} MB",
                                         disk_level_name(previous), disk_level_name(next), used, probed->avail_mb,
                                         probed->total_mb);
    switch (next) {
      case DiskLevel::Normal:
        VLOG_INFO(kStorageLogTarget, "{}", line);
        break;
      case DiskLevel::Warning:
      case DiskLevel::Critical:
        VLOG_WARN(kStorageLogTarget, "{}", line);
        break;
      case DiskLevel::Emergency:
        VLOG_ERROR(kStorageLogTarget, "{} — entering READ-ONLY MODE", line);
        break;
    }
    if (config_.webhook_url) {
      std::string payload =
          disk_alert_payload(config_.data_path, probed->avail_mb, next, probed->total_mb, now, used);
      if (!alerts.try_spawn(alert_(*config_.webhook_url, std::move(payload)))) {
        VLOG_WARN(kStorageLogTarget, "💾 [DISK_MON] alert dropped: the task group is full or stopping");
      }
    }
  }
  if (next == DiskLevel::Critical || next == DiskLevel::Emergency) {
    PruneCallback prune;
    {
      std::shared_lock lock(prune_mutex_);
      prune = prune_;
    }
    if (prune) {
      auto job = prune();
      co_await std::move(job);
    }
  }
}

runtime::Task<void> disk_monitor_loop(std::shared_ptr<DiskMonitor> monitor, runtime::TaskGroup& alerts) {
  runtime::Interval every(co_await boost::asio::this_coro::executor,
                          std::chrono::seconds(disk_watchdog_period_secs(monitor->config())),
                          runtime::MissedTicks::burst);
  for (;;) {
    co_await every.tick();
    auto sample = monitor->tick(alerts);
    co_await std::move(sample);
  }
}

bool start_disk_watchdog(const std::shared_ptr<DiskMonitor>& monitor, runtime::TaskGroup& tasks) {
  if (!monitor->mark_started()) return false;
  if (!tasks.try_spawn(disk_monitor_loop(monitor, tasks))) {
    VLOG_ERROR(kStorageLogTarget, "💾 [DISK_MON] watchdog task could not be started");
    return false;
  }
  VLOG_INFO(kStorageLogTarget, "💾 [DISK_MON] Watchdog started ({}s interval)",
            disk_watchdog_period_secs(monitor->config()));
  return true;
}

bool disk_read_only() {
  const auto* monitor = DISK_MONITOR.get();
  return monitor != nullptr && *monitor && (*monitor)->read_only();
}

}  // namespace velta::storage
