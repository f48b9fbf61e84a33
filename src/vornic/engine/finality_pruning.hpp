#pragma once
// What a finalization pass trims so that the engine's per-slot maps and the process-wide
// slashing de-duplication maps stay bounded: votes, proposals and finalized hashes below the
// prune point at the start of a pass; stale votes (when nothing finalized) and the slashing
// maps at its end.
#include <cstdint>
#include <string>

#include "runtime/task.hpp"
#include "util/sharded_map.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t FINALIZED_HASH_KEEP_SLOTS = 4'096;
inline constexpr std::uint64_t STALE_VOTE_KEEP_SLOTS = 8'192;
inline constexpr std::size_t ALREADY_SLASHED_TRIM_ABOVE = 1'000;
inline constexpr std::size_t PROCESSED_EVIDENCE_TRIM_ABOVE = 50'000;

// Evidence key text -> slot of the slash it started.
using SlashedAtSlotMap = util::ShardedMap<std::string, std::uint64_t>;
// Evidence key texts already handled (a set: the value is unused).
using ProcessedEvidenceSet = util::ShardedMap<std::string, bool>;

// The process-wide maps, created empty on first use; the slashing-evidence intake fills them.
SlashedAtSlotMap& ALREADY_SLASHED_AT_SLOT();
ProcessedEvidenceSet& PROCESSED_SLASHING_EVIDENCE();

// Start of a pass (prune_below not 0): vote_pool and proposals below prune_below, finalized
// hashes below prune_below - 4,096; each under its own write lock, one after the other.
runtime::Task<void> prune_finalized_state(VornicBft& engine, std::uint64_t prune_below);

// End of a pass: without a finalization, vote_pool entries more than 8,192 slots below the
// slot clock; then the two slashing maps.
runtime::Task<void> collect_finalization_garbage(VornicBft& engine, std::uint64_t current_slot, bool finalized_any);

// Above 1,000 entries: drops the entries more than 8,192 slots below the slot clock.
void trim_already_slashed(SlashedAtSlotMap& map, std::uint64_t current_slot);
// Above 50,000 entries: drops the keys at even positions of the set's iteration order.
void trim_processed_evidence(ProcessedEvidenceSet& set);

}  // namespace velta::vornic
