#pragma once
// Answers of two bi-stream requests: the finalized blocks from a slot on, each with the stored
// finality votes for exactly that block (ResyncFinalizedRequest), and the node's slot
// (SlotQuery).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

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

// What the bundles of a ResyncFinalizedResponse go through.
struct ResyncResponseServices {
  // Whether a QuicTransport is linked into the gossip network.
  std::function<bool()> transport_linked;
  // process_vote of each vote, in order, under one engine lock with the source label
  // "finalized-resync": one status per vote; nothing without an engine.
  std::function<runtime::Task<std::optional<std::vector<Status>>>(std::vector<vornic::SignedVote>)> admit_votes;
  // The block intake of a received block.
  std::function<runtime::Task<Status>(blockchain::Block)> deliver_quic_block;
  // advance_bft_finalized_slot(slot, hash) under the engine lock; nothing without an engine.
  std::function<runtime::Task<std::optional<bool>>(std::uint64_t, std::string)> publish_finalized;
};

// Each bundle with votes: its votes admitted, its block delivered and, once queued, the
// finalized hash published when the admitted votes reach the quorum.
runtime::Task<void> handle_resync_finalized_response(const ResyncResponseServices& services, std::string label,
                                                     std::vector<FinalizedBlockBundle> bundles);

// The largest of the slot sources that answered (the slot manager, the chain state when its
// lock was free, the slot file); 0 when none did.
std::uint64_t slot_query_answer(std::optional<std::uint64_t> slot_manager, std::optional<std::uint64_t> chain,
                                std::optional<std::uint64_t> persisted);

}  // namespace velta::network
