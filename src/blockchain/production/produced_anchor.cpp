#include "blockchain/production/produced_anchor.hpp"

#include "blockchain/log_target.hpp"
#include "blockchain/temporal_anchor_rules.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {

TemporalAnchor make_produced_anchor(std::uint64_t slot, const TemporalAnchor* parent, std::uint64_t iterations,
                                    std::uint64_t timestamp_ms) {
  TemporalAnchor anchor;
  anchor.slot = slot;
  Hash32 seed{};
  if (parent != nullptr) {
    seed = parent->vdf_output;
    anchor.previous_hash = parent->hash;
  }
  anchor.vdf_iterations = iterations;
  anchor.vdf_output = vdf_compute(seed, iterations);
  anchor.timestamp_ms = timestamp_ms;
  anchor.hash = temporal_anchor_hash(anchor);
  return anchor;
}

runtime::Task<std::optional<TemporalAnchor>> build_produced_temporal_anchor(std::uint64_t slot,
                                                                            std::string parent_hash,
                                                                            std::shared_ptr<ChainLock> chain_state) {
  if (!temporal_anchor_required(slot)) {
    VLOG_DEBUG(kChainLogTarget, "[BLOCK GEN] Temporal anchor verification skipped (disabled/none).");
    co_return std::nullopt;
  }
  VLOG_DEBUG(kChainLogTarget, "[BLOCK GEN] Temporal anchor ACTIVE. Generating anchor...");
  std::optional<TemporalAnchor> parent;
  if (chain_state) {
    auto guard = co_await chain_state->read();
    for (auto it = guard->chain.rbegin(); it != guard->chain.rend(); ++it) {
      if (it->hash == parent_hash) {
        if (it->temporal_anchor) parent = *it->temporal_anchor;
        break;
      }
    }
  }
  const std::uint64_t iterations = min_vdf_iterations();
  TemporalAnchor anchor = make_produced_anchor(slot, parent ? &*parent : nullptr, iterations, util::unix_millis());
  VLOG_DEBUG(kChainLogTarget, "[TEMPORAL] Generated anchor for slot {} (vdf_iters={}, hash={}…)", slot, iterations,
             util::hex_encode(ByteView(anchor.hash.data(), 8)));
  co_return anchor;
}

}  // namespace velta::blockchain::production
