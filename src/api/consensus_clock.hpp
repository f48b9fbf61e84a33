#pragma once
// The consensus clock and configuration report that the health report embeds (41 keys, keys
// in ascending order). The leader-schedule and genesis-clock figures belong to the slot
// driver: until it installs its full report, those keys are null and the figures this node
// already keeps (stake minimum, anchor and envelope activation, VDF minimum, the fixed
// protocol limits and the consensus paths) are reported as they are.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velta::api {

using ConsensusClockReporter = std::function<nlohmann::json(std::uint16_t protocol_version, const std::string& genesis_hash)>;

// Installs the full report; the first installation wins.
bool set_consensus_clock_reporter(ConsensusClockReporter reporter);

nlohmann::json consensus_clock_report(std::uint16_t protocol_version, const std::string& genesis_hash);

}  // namespace velta::api
