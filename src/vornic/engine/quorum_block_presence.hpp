#pragma once
// Where a slot's quorum block is before a finalization pass publishes it: in the chain's block
// index, among PROPOSED_BLOCKS, or stored durably as a buffered proposal. A block found outside
// the chain is integrated through the block store. No lock here is waited for long: a busy
// chain or proposal map defers the slot to the next pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr auto QUORUM_PRESENCE_PROPOSED_WAIT = std::chrono::milliseconds(20);
inline constexpr auto QUORUM_INTEGRATION_PROPOSED_WAIT = std::chrono::milliseconds(500);

enum class QuorumBlockPresence {
  in_chain,    // already in the chain index: go on with publication
  integrated,  // stored now (or already stored, by the store's answer): go on with publication
  missing,     // nowhere on this node: ghost handling
  slot_ends,   // deferred, not extractable, waiting for its parent, or failed
};

// Stores one block into the chain; the node's block store by default.
using QuorumBlockStore = std::function<runtime::Task<Status>(const blockchain::Block&)>;

// The node's block store over the engine's database, the process chain state and the engine's
// task group; an error answer when one of them is missing.
QuorumBlockStore node_quorum_block_store(VornicBft& engine);

// The stored proposal "PROPOSAL_{hash}" of the buffered_blocks column family, as raw bytes;
// nothing without a database, column family or record.
runtime::Task<std::optional<Bytes>> read_stored_proposal(VornicBft& engine, const std::string& hash);

// Presence and integration of `target_hash` (64 lowercase hex characters) for `slot`.
runtime::Task<QuorumBlockPresence> ensure_quorum_block_local(VornicBft& engine, std::uint64_t slot,
                                                             const std::string& target_hash,
                                                             const QuorumBlockStore& store);

}  // namespace velta::vornic
