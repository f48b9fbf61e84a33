#pragma once
// Seeding of the consensus clock from the highest slot the local ledger knows.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"

namespace velta::startup {

// The highest of the chain state's current slot, its last block's slot (0 without blocks) and
// the latest stored block's slot; the chain-state lock is held only for the first two.
runtime::Task<std::uint64_t> local_ledger_tip(std::shared_ptr<blockchain::ChainLock> chain,
                                              std::uint64_t stored_latest_slot);

// Offers a tip above 0 to `seed` (labelled "startup-ledger-tip"); when it moved the clock, the
// chain state's current slot becomes `effective_slot()` and the move is logged. Returns
// whether the clock moved.
struct ClockSeeding {
  std::function<bool(std::uint64_t tip, std::string_view source)> seed;
  std::function<std::uint64_t()> effective_slot;
};
runtime::Task<bool> seed_clock_from_ledger_tip(std::shared_ptr<blockchain::ChainLock> chain, std::uint64_t tip,
                                               const ClockSeeding& seeding);

}  // namespace velta::startup
