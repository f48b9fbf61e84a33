#include "startup/config_readers.hpp"

#include <algorithm>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

using util::env_unsigned;

// Unsigned reader for the variables that trim white space before parsing.
template <class T>
T env_unsigned_trimmed(const char* name, T fallback) {
  auto text = util::env_text(name);
  if (!text) return fallback;
  return util::parse_unsigned<T>(util::trim_white_space(*text)).value_or(fallback);
}

// Milliseconds as a duration, capped where a nanosecond count would overflow.
std::chrono::milliseconds millis(std::uint64_t ms) {
  constexpr auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  return ms > static_cast<std::uint64_t>(cap.count()) ? cap
                                                      : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint64_t fabric_limit(const char* name, std::uint64_t fallback, std::uint64_t limit) {
  std::uint64_t value = env_unsigned_trimmed<std::uint64_t>(name, fallback);
  if (value == 0) value = fallback;
  return std::min(value, limit);
}

}  // namespace

AutoHealConfig auto_heal_config_from_env() {
  AutoHealConfig c;
  const std::uint64_t lag_default = env_unsigned<std::uint64_t>("MAX_FINALIZATION_LAG", 128);
  c.health_interval = millis(env_unsigned<std::uint64_t>("AUTO_HEAL_HEALTH_INTERVAL_MS", 5000));
  c.tower_persist_interval = millis(env_unsigned<std::uint64_t>("AUTO_HEAL_TOWER_PERSIST_MS", 60000));
  c.max_finalization_lag = env_unsigned<std::uint64_t>("AUTO_HEAL_MAX_FINALIZATION_LAG", lag_default);
  c.height_stall = millis(env_unsigned<std::uint64_t>("AUTO_HEAL_HEIGHT_STALL_SECS", 20000));
  c.height_stall_min_peer_gap = env_unsigned<std::uint64_t>("AUTO_HEAL_HEIGHT_STALL_MIN_PEER_GAP", 8);
  c.height_stall_escalation_cycles =
      static_cast<std::uint32_t>(env_unsigned<std::uint64_t>("AUTO_HEAL_HEIGHT_STALL_ESCALATION_CYCLES", 2));
  c.repair_failure_limit = static_cast<std::uint32_t>(env_unsigned<std::uint64_t>("AUTO_HEAL_REPAIR_FAILURE_LIMIT", 3));
  c.snapshot_backoff = millis(env_unsigned<std::uint64_t>("AUTO_HEAL_SNAPSHOT_BACKOFF_SECS", 60000));
  c.event_buffer = env_unsigned<std::size_t>("AUTO_HEAL_EVENT_BUFFER", 256);
  if (c.event_buffer == 0) {
    VLOG_WARN("velta_blockchain::auto_heal",
              "[AUTO-HEAL] AUTO_HEAL_EVENT_BUFFER=0 is not a usable channel capacity; using 256");
    c.event_buffer = 256;
  }
  return c;
}

DiskMonitorConfig disk_monitor_config_from_env() {
  DiskMonitorConfig c;
  c.webhook_url = util::env_text("VELTA_DISK_ALERT_WEBHOOK");
  c.min_free_mb = env_unsigned_trimmed<std::uint64_t>("VELTA_DISK_MIN_FREE_MB", 20480);
  return c;
}

FabricConfig fabric_config_from_env() {
  FabricConfig c;
  c.max_pending_non_system = fabric_limit("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", kFabricMaxPendingNonSystemDefault,
                                          kFabricMaxPendingNonSystemLimit);
  c.max_pending_system =
      fabric_limit("VELTA_FABRIC_MAX_PENDING_SYSTEM", kFabricMaxPendingSystemDefault, kFabricMaxPendingSystemLimit);
  return c;
}

std::string_view alert_level_text(AlertLevel level) {
  switch (level) {
    case AlertLevel::Info:
      return "INFO";
    case AlertLevel::Warn:
      return "WARN";
    case AlertLevel::Crit:
      return "CRIT";
    case AlertLevel::Fatal:
      return "FATAL";
  }
  return "INFO";
}

AlertRegistryDefaults alert_registry_defaults() { return {}; }

HardeningConfig production_hardening_defaults() { return {}; }

}  // namespace velta::startup
