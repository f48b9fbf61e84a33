#include "startup/consensus_clock.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace velta::startup {

runtime::Task<std::uint64_t> local_ledger_tip(std::shared_ptr<blockchain::ChainLock> chain,
                                              std::uint64_t stored_latest_slot) {
  std::uint64_t tip = stored_latest_slot;
  {
    auto guard = co_await chain->read();
    tip = std::max(tip, guard->current_slot);
    if (!guard->chain.empty()) tip = std::max(tip, guard->chain.back().slot);
  }
  co_return tip;
}

runtime::Task<bool> seed_clock_from_ledger_tip(std::shared_ptr<blockchain::ChainLock> chain, std::uint64_t tip,
                                               const ClockSeeding& seeding) {
  if (tip == 0 || !seeding.seed(tip, "startup-ledger-tip")) co_return false;
  const std::uint64_t effective = seeding.effective_slot();
  {
    auto guard = co_await chain->write();
    if (guard->current_slot != effective) guard->current_slot = effective;
  }
  VLOG_WARN("velta_blockchain", "[CONSENSUS CLOCK] Startup slot seeded from local ledger tip {} (effective runtime slot {})",
            tip, effective);
  co_return true;
}

}  // namespace velta::startup
