#pragma once
// The helpers of the engine's finalized-slot advance (advance_bft_finalized_slot, declared with
// the engine): the local tip, the stake of a slot's YES votes for a block, and the materialized
// checkpoint file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/checkpoint_cache.hpp"

namespace velta::vornic {

inline constexpr auto FINALITY_TIP_LOCK_TIMEOUT = std::chrono::milliseconds(50);
inline constexpr auto FINALITY_EVIDENCE_LOCK_TIMEOUT = std::chrono::milliseconds(200);
inline constexpr std::uint64_t CONSENSUS_PRUNE_EVERY_SLOTS = 50;
inline constexpr std::uint64_t MATERIALIZED_CHECKPOINT_EVERY_SLOTS = 32;
inline constexpr std::string_view kMaterializedCheckpointSource = "bft-materialized";

// The slot of the in-memory chain's last block; empty without a chain state, when its read
// lock does not come within 50 ms, or for an empty chain.
runtime::Task<std::optional<std::uint64_t>> local_chain_tip_slot();

struct VoteEvidence {
  std::uint64_t signed_stake = 0;
  std::uint64_t total_stake = 0;
  bool operator==(const VoteEvidence&) const = default;
};

// The effective stake of the distinct validators whose YES votes in vote_pool name the block
// (64 characters: hex, otherwise base58) at the slot, and the total effective stake of the
// validator list (the manager's cached list, else the engine's). Every lock wait is bounded by
// 200 ms and degrades to zero stake; never fails.
runtime::Task<VoteEvidence> finality_vote_evidence(VornicBft& engine, std::uint64_t slot, std::string hash);
inline runtime::Task<VoteEvidence> slot_vote_tally(VornicBft& engine, std::uint64_t slot, std::string hash) {
  return finality_vote_evidence(engine, slot, std::move(hash));
}

// The in-memory steps of a published finality, one lock at a time: finalized_hash_by_slot
// gets (slot, hash), the slot's parked entry goes, finalized_slot rises to the slot (never
// falls). The previous finalized slot when it rose; the caller logs the move.
runtime::Task<std::optional<std::uint64_t>> record_finality_in_memory(VornicBft& engine, std::uint64_t slot,
                                                                      std::string hash);

// The last slot whose checkpoint file was written or found current (0 at start).
std::atomic<std::uint64_t>& last_materialized_checkpoint_slot();

// Writes finalized_checkpoint.json for (slot, hash) at most once per 32 slots; never for slot
// 0 or an empty hash, nor when the file already holds this slot or a later one. A failed
// write is logged; the marker keeps the new slot.
void persist_materialized_checkpoint(std::uint64_t slot, const std::string& hash);

// The checkpoint file of the loaded configuration; empty when missing, unreadable or invalid.
std::optional<RecoveryCheckpoint> load_finalized_checkpoint_file();

}  // namespace velta::vornic
