#pragma once
// Answers of two bi-stream requests: the finalized blocks from a slot on, each with the stored
// finality votes for exactly that block (ResyncFinalizedRequest), and the node's slot
// (SlotQuery).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"

namespace velta::storage {
class Database;
}

namespace velta::network {

// Slots after `from_slot` a resync request reaches (1,001 slots in all).
inline constexpr std::uint64_t kResyncWindowSlots = 1000;

// Bundles for slots from_slot to from_slot + 1000 while fewer than `max_blocks` are built: the
// slot's finalized hash, its stored block and the stored votes of that slot whose hash, in
// lower-case hexadecimal, is the finalized text. A slot without a vote gives no bundle. Reads
// the store on the calling thread; a failed vote load counts as no votes.
std::vector<FinalizedBlockBundle> finalized_bundles(const storage::Database& db, std::uint64_t from_slot,
                                                    std::uint32_t max_blocks);
// The request's log line, then finalized_bundles on the blocking pool.
runtime::Task<std::vector<FinalizedBlockBundle>> answer_resync_finalized_request(
    std::string label, std::shared_ptr<const storage::Database> db, gossip::ResyncFinalizedRequest request);

// The largest of the slot sources that answered (the slot manager, the chain state when its
// lock was free, the slot file); 0 when none did.
std::uint64_t slot_query_answer(std::optional<std::uint64_t> slot_manager, std::optional<std::uint64_t> chain,
                                std::optional<std::uint64_t> persisted);

}  // namespace velta::network
