#pragma once
// The temporal anchor a produced block carries from the activation slot on: sequential
// hash work continued from the parent block's anchor, stamped with the producer's clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/temporal_anchor.hpp"
#include "runtime/task.hpp"

namespace velta::blockchain::production {

// The anchor following `parent` (nullptr: a zero seed and a zero previous hash), with
// `iterations` steps of the landed work function and the given clock reading. Attestations
// are never carried over.
TemporalAnchor make_produced_anchor(std::uint64_t slot, const TemporalAnchor* parent, std::uint64_t iterations,
                                    std::uint64_t timestamp_ms);

// The anchor of a block for `slot` on `parent_hash`, or nothing when the slot needs none.
// The parent anchor comes from the in-memory chain only (read lock awaited without
// time-out); the database is not consulted.
runtime::Task<std::optional<TemporalAnchor>> build_produced_temporal_anchor(std::uint64_t slot,
                                                                            std::string parent_hash,
                                                                            std::shared_ptr<ChainLock> chain_state);

}  // namespace velta::blockchain::production
