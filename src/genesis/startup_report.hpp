#pragma once
// The start-up configuration report: a few log lines that let an operator compare the
// node's basic parameters with its cluster's. Informational only.
#include <cstdint>
#include <string>

namespace velta::genesis {

inline constexpr std::uint16_t kStartupProtocolVersion = 7;

struct StartupReport {
  std::string cluster_identifier;   // lowercase hex of the 32-byte cluster identifier
  std::string genesis_hash_prefix;  // first 8 characters of the runtime genesis hash, or "UNKNOWN"
  std::uint16_t protocol_version = kStartupProtocolVersion;
  std::uint64_t slot_duration_ms = 0;
};

// The report of this node: the built-in cluster identifier, the runtime genesis hash prefix
// ("UNKNOWN" while the hash has not been computed) and the given slot duration.
StartupReport make_startup_report(std::uint64_t slot_duration_ms);

// Logs the report at info level; with info disabled it neither logs nor reads the clock.
void log_startup_configuration(const StartupReport& report);

}  // namespace velta::genesis
