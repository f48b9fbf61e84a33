#include "genesis/startup_report.hpp"

#include <string_view>

#include "genesis/genesis_hash.hpp"
#include "netparams/network.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::genesis {
namespace {

constexpr std::string_view kStartupLogTarget = "velta_startup";

std::string_view first8(std::string_view s) { return s.substr(0, 8); }

}  // namespace

StartupReport make_startup_report(std::uint64_t slot_duration_ms) {
  StartupReport report;
  report.cluster_identifier = netparams::cluster_identifier_hex();
  auto hash = runtime_genesis_hash_if_set();
  report.genesis_hash_prefix = hash ? std::string(first8(*hash)) : std::string("UNKNOWN");
  report.protocol_version = kStartupProtocolVersion;
  report.slot_duration_ms = slot_duration_ms;
  return report;
}

void log_startup_configuration(const StartupReport& report) {
  using util::log::Level;
  if (!util::log::level_possible(Level::info) || !util::log::enabled(Level::info, kStartupLogTarget)) return;
  VLOG_INFO(kStartupLogTarget, "🚀 Node startup configuration:");
  VLOG_INFO(kStartupLogTarget, "  • Protocol version: {}", report.protocol_version);
  VLOG_INFO(kStartupLogTarget, "  • Genesis hash prefix: {}", report.genesis_hash_prefix);
  VLOG_INFO(kStartupLogTarget, "  • Slot duration (ms): {}", report.slot_duration_ms);
  VLOG_INFO(kStartupLogTarget, "  • Cluster ID (first 8): {}", first8(report.cluster_identifier));
  VLOG_INFO(kStartupLogTarget, "  • System time (unix s): {}", util::unix_seconds());
}

}  // namespace velta::genesis
