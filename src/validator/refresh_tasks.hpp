#pragma once
// The directory's periodic tasks and the on-demand refresh: the refresh loop (every
// VALIDATOR_REFRESH_SECS, each cycle cut off after 50 s), the own-record broadcast (every 5 s)
// and the stability report (every 10 s). Each timer's first tick fires at once and missed
// ticks fire back to back. A refresh requested in the manager's first 30 s runs in start-up
// mode (no cleanup removals, no deltas).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::validator {

inline constexpr std::uint64_t kDefaultRefreshSecs = 60;
inline constexpr auto kRefreshCycleTimeout = std::chrono::seconds(50);
inline constexpr auto kSelfRecordPeriod = std::chrono::seconds(5);
inline constexpr auto kStabilityReportPeriod = std::chrono::seconds(10);
inline constexpr auto kStartupWindow = std::chrono::seconds(30);

// VALIDATOR_REFRESH_SECS (unsigned grammar); 60 when unset, invalid or 0.
std::chrono::seconds validator_refresh_period();

// True while the manager is younger than 30 s.
bool refresh_startup_flag(const ValidatorSetManager& manager);

// One refresh cycle: the manager, its gossip network and the start-up flag.
using RefreshCycle = std::function<runtime::Task<Status>(std::shared_ptr<ValidatorSetManager>,
                                                         std::shared_ptr<network::GossipNetworkGDP>, bool)>;

// Runs `cycle` (by default refresh_validator_set) with the start-up flag of the manager's age.
runtime::Task<Status> request_refresh(std::shared_ptr<ValidatorSetManager> manager, RefreshCycle cycle);
runtime::Task<Status> request_refresh(std::shared_ptr<ValidatorSetManager> manager);

// Never ends by itself; one cycle at a time.
runtime::Task<void> validator_refresh_loop(std::shared_ptr<ValidatorSetManager> manager, RefreshCycle cycle);
runtime::Task<void> validator_refresh_loop(std::shared_ptr<ValidatorSetManager> manager);

runtime::Task<void> self_record_broadcast_task(std::shared_ptr<ValidatorSetManager> manager);

// One report: "ValidatorSetStable ..." at info (online: online with a stake of at least the
// minimum); nothing is computed when info records are off.
runtime::Task<void> report_validator_set_stability(const ValidatorSetManager& manager);
runtime::Task<void> validator_set_stability_report(std::shared_ptr<ValidatorSetManager> manager);

// Start-up's entry points: the stability report; the own-record broadcast, then the refresh
// loop. The tasks belong to `group` and run until it stops.
void start_stability_monitor(runtime::TaskGroup& group, std::shared_ptr<ValidatorSetManager> manager);
void start_refresh_tasks(runtime::TaskGroup& group, std::shared_ptr<ValidatorSetManager> manager);

}  // namespace velta::validator
