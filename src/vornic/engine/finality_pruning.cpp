#include "vornic/engine/finality_pruning.hpp"

#include <vector>

#include "util/log.hpp"

namespace velta::vornic {
namespace {

template <class Map>
std::size_t pruning_erase_below(Map& map, std::uint64_t below) {
  const auto end = map.lower_bound(below);
  const auto removed = static_cast<std::size_t>(std::distance(map.begin(), end));
  map.erase(map.begin(), end);
  return removed;
}

}  // namespace

SlashedAtSlotMap& ALREADY_SLASHED_AT_SLOT() {
  static SlashedAtSlotMap map;
  return map;
}

ProcessedEvidenceSet& PROCESSED_SLASHING_EVIDENCE() {
  static ProcessedEvidenceSet set;
  return set;
}

runtime::Task<void> prune_finalized_state(VornicBft& engine, std::uint64_t prune_below) {
  if (prune_below == 0) co_return;
  {
    auto pool = co_await engine.vote_pool.write();
    const auto removed = pruning_erase_below(*pool, prune_below);
    if (removed > 0) {
      VLOG_DEBUG(kEngineLogTarget, "VOTE_POOL PRUNE: Removed {} finalized entries below slot {}", removed, prune_below);
    }
  }
  {
    auto proposals = co_await engine.proposals.write();
    const auto removed = pruning_erase_below(*proposals, prune_below);
    if (removed > 0) {
      VLOG_DEBUG(kEngineLogTarget, "[VORNIC] Pruned {} old proposals below slot {}", removed, prune_below);
    }
  }
  const std::uint64_t threshold = prune_below > FINALIZED_HASH_KEEP_SLOTS ? prune_below - FINALIZED_HASH_KEEP_SLOTS : 0;
  auto hashes = co_await engine.finalized_hash_by_slot.write();
  const auto removed = pruning_erase_below(*hashes, threshold);
  if (removed > 0) {
    VLOG_INFO(kEngineLogTarget, "[VORNIC] Pruned {} old finalized_hashes below slot {}", removed, threshold);
  }
}

void trim_already_slashed(SlashedAtSlotMap& map, std::uint64_t current_slot) {
  const std::size_t before = map.size();
  if (before <= ALREADY_SLASHED_TRIM_ABOVE) return;
  if (current_slot >= STALE_VOTE_KEEP_SLOTS) {
    const std::uint64_t floor = current_slot - STALE_VOTE_KEEP_SLOTS;
    map.retain([floor](const std::string&, const std::uint64_t& slot) { return slot >= floor; });
  }
  const std::size_t after = map.size();
  if (after != before) {
    VLOG_DEBUG(kEngineLogTarget, "[SLASH GC] pruned ALREADY_SLASHED_AT_SLOT {} -> {}", before, after);
  }
}

void trim_processed_evidence(ProcessedEvidenceSet& set) {
  const std::size_t before = set.size();
  if (before <= PROCESSED_EVIDENCE_TRIM_ABOVE) return;
  std::vector<std::string> keys;
  keys.reserve(before);
  set.for_each([&keys](const std::string& key, const bool&) { keys.push_back(key); });
  for (std::size_t i = 0; i < keys.size(); i += 2) set.erase(keys[i]);
  VLOG_DEBUG(kEngineLogTarget, "[SLASH GC] pruned PROCESSED_SLASHING_EVIDENCE {} -> {}", before, set.size());
}

runtime::Task<void> collect_finalization_garbage(VornicBft& engine, std::uint64_t current_slot, bool finalized_any) {
  if (!finalized_any && current_slot > STALE_VOTE_KEEP_SLOTS) {
    const std::uint64_t floor = current_slot - STALE_VOTE_KEEP_SLOTS;
    auto pool = co_await engine.vote_pool.write();
    const auto removed = pruning_erase_below(*pool, floor);
    if (removed > 0) {
      VLOG_DEBUG(kEngineLogTarget, "[VOTE_POOL GC] Pruned {} stale entries below slot {} (no finalization)", removed,
                 floor);
    }
  }
  trim_already_slashed(ALREADY_SLASHED_AT_SLOT(), current_slot);
  trim_processed_evidence(PROCESSED_SLASHING_EVIDENCE());
}

}  // namespace velta::vornic
