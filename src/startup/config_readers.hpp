#pragma once
// Configuration records that start-up builds once from the environment and fixed defaults:
// auto-heal, disk watchdog, transaction fabric, alert registry and production hardening.
// No reader reports an error: an unset, non-UTF-8 or malformed value takes the default.
//
// Unsigned values: an optional leading "+", then ASCII digits only, within the field's
// width. Only VELTA_DISK_MIN_FREE_MB and the two fabric limits trim white space first.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/hardening_config.hpp"
#include "storage/disk_monitor.hpp"

namespace velta::startup {

struct AutoHealConfig {
  std::chrono::milliseconds health_interval{5000};          // AUTO_HEAL_HEALTH_INTERVAL_MS
  std::chrono::milliseconds tower_persist_interval{60000};  // AUTO_HEAL_TOWER_PERSIST_MS
  std::uint64_t max_finalization_lag = 128;                 // AUTO_HEAL_MAX_FINALIZATION_LAG, else MAX_FINALIZATION_LAG
  std::chrono::milliseconds height_stall{20000};            // AUTO_HEAL_HEIGHT_STALL_SECS, read as milliseconds
  std::uint64_t height_stall_min_peer_gap = 8;              // AUTO_HEAL_HEIGHT_STALL_MIN_PEER_GAP
  std::uint32_t height_stall_escalation_cycles = 2;         // AUTO_HEAL_HEIGHT_STALL_ESCALATION_CYCLES
  std::uint32_t repair_failure_limit = 3;                   // AUTO_HEAL_REPAIR_FAILURE_LIMIT
  std::chrono::milliseconds snapshot_backoff{60000};        // AUTO_HEAL_SNAPSHOT_BACKOFF_SECS, read as milliseconds
  std::size_t event_buffer = 256;                           // AUTO_HEAL_EVENT_BUFFER, channel capacity (>= 1)
};

// Reads MAX_FINALIZATION_LAG first (the default of the auto-heal lag), then the table in
// field order. The 32-bit counts keep the low 32 bits of the parsed 64-bit value. Times are
// milliseconds, capped so that they still fit in nanoseconds. An AUTO_HEAL_EVENT_BUFFER of
// 0 is not a usable channel capacity: it takes the default, with a warning.
AutoHealConfig auto_heal_config_from_env();

using storage::DiskMonitorConfig;

DiskMonitorConfig disk_monitor_config_from_env();

inline constexpr std::uint64_t kFabricMaxPendingNonSystemDefault = 900;
inline constexpr std::uint64_t kFabricMaxPendingNonSystemLimit = 200000;
inline constexpr std::uint64_t kFabricMaxPendingSystemDefault = 128;
inline constexpr std::uint64_t kFabricMaxPendingSystemLimit = 50000;

struct FabricConfig {
  std::uint64_t max_pending_non_system = kFabricMaxPendingNonSystemDefault;  // VELTA_FABRIC_MAX_PENDING_NON_SYSTEM
  std::uint64_t max_pending_system = kFabricMaxPendingSystemDefault;         // VELTA_FABRIC_MAX_PENDING_SYSTEM
  std::uint64_t microbatch_count = 8;
  std::uint64_t per_sender_cap = 100000;
  std::uint64_t min_fee = 5000;  // tessel
  double surcharge_per_contention = 0.001;
  std::uint32_t soft_contention_limit = 50000;
  std::uint32_t hard_contention_limit = 500000;
  bool relay_enabled = true;
};

// The two pending limits: trimmed, unset / malformed / 0 gives the default, then capped at
// the limit. Non-system first, then system.
FabricConfig fabric_config_from_env();

enum class AlertLevel : std::uint8_t { Info = 0, Warn = 1, Crit = 2, Fatal = 3 };

// "INFO", "WARN", "CRIT", "FATAL".
std::string_view alert_level_text(AlertLevel level);

// Starting table of the alert registry: one fixed number per alert kind, in the kinds'
// declaration order. The registry itself starts with no alerts and no subscribers.
struct AlertRegistryDefaults {
  std::array<std::uint64_t, 4> kind_values{12, 32, 15, 128};
};

AlertRegistryDefaults alert_registry_defaults();

using security::HardeningConfig;

// Fixed values only; nothing is read from the environment.
HardeningConfig production_hardening_defaults();

}  // namespace velta::startup
