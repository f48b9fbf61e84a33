#pragma once
// The production task: start-up grace, readiness wait, then one iteration per tick of its
// own slot-length ticker: choose the slot, publish the heartbeat, run the pre-slot gates and
// the per-slot step under a 10 s limit with every exception contained.
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "startup/production/production_deps.hpp"
#include "util/result.hpp"

namespace velta::startup::production {

inline constexpr auto kPerSlotStepLimit = std::chrono::seconds(10);

// The per-slot step: the slot and the task's already-proposed flag for it.
using PerSlotStep = std::function<runtime::Task<Result<void, std::string>>(std::uint64_t slot, bool& already_proposed)>;

struct LivePeerCount {
  std::uint64_t unique = 0;  // distinct validator identities
  std::uint64_t raw = 0;     // peer entries that matched
};
// Live peers that resolve to a validator of `validator_keys`, this node (`my_id`, matched on
// node id or identity) left out; aliases of one identity count once in `unique`.
LivePeerCount count_live_validator_peers(std::span<const PeerRecord> peers, const std::set<std::string>& validator_keys,
                                         std::string_view my_id);

// The slot an iteration works on, given the slot read at its top and the last one worked on
// (the wait for the next tick is the caller's, see production_task.cpp).
enum class SlotChoice { wait_then_reread, jump, next };
SlotChoice choose_slot(std::optional<std::uint64_t> last_seen, std::uint64_t current);

// The loop with `step` as its per-slot step; never returns (ends only when cancelled).
runtime::Task<void> run_production_loop(const ProductionDeps& deps, PerSlotStep step);

// The task of the block-production thread: the loop with block_production_tick.
runtime::Task<void> block_production_thread_body(ProductionDeps deps);

}  // namespace velta::startup::production
