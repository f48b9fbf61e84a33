#pragma once
// What a leader does with a block it generated: records its parent and the proposal, feeds
// the adaptive cap, propagates it (body, then the header after a short delay), imports it
// into its own BFT engine, casts its own vote and remembers the slot. Only a generation
// error ends the hand-off early; every later step is best-effort.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::blockchain::production {

// VELTA_PROPOSAL_HEADER_DELAY_MS: trimmed unsigned decimal; unset or invalid 100; at most 250.
std::uint64_t proposal_header_delay_ms_from_text(const std::optional<std::string>& text);
std::uint64_t proposal_header_delay_ms();

// 32 bytes from 64 hex digits; anything else (empty, not hex, another length) all zeros.
std::array<std::uint8_t, 32> hash_bytes_or_zero(const std::string& hex);

// The block's parent for the proposal-parent index: parent_hash, else previous_hash.
const std::string& proposal_parent_of(const Block& block);

// What the hand-off reaches outside itself. Empty members act as stand-ins: the import
// succeeds, the vote, the HTTP relay and the gossip sends do nothing.
struct HandoffServices {
  std::string node_id;
  // PROPOSED_BLOCKS insertion (record_proposed_block); empty: insert_proposed_block.
  std::function<runtime::Task<void>(Block)> record_proposed_block;
  // The BFT engine's import under its read lock.
  std::function<runtime::Task<Status>(Block)> import_proposal;
  // Starts this node's own vote (engine, slot, hash bytes, parent bytes) without waiting.
  std::function<void(std::uint64_t, std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>)> spawn_leader_vote;
  std::function<void(Block)> relay_produced_block;
  std::function<runtime::Task<Status>(network::GossipMessage)> broadcast_gossip;
  // Header delay; empty: proposal_header_delay_ms().
  std::function<std::uint64_t()> header_delay_ms;
};

// Propagation of a produced block, once per hash (BROADCASTED_BLOCKS): HTTP relay, the
// ProposedBlock body, then after the delay the ProposalHeader. No Spillway router, V2
// manager or shreds exist in this node, so those channels stay silent.
runtime::Task<void> propagate_block(const Block& block, const HandoffServices& services);

// The hand-off after generation. `generated` is generation's result; `started` the
// monotonic time before generation. An error comes back unchanged.
runtime::Task<Result<Block, std::string>> hand_off_generated_block(Result<Block, std::string> generated,
                                                                   std::chrono::steady_clock::time_point started,
                                                                   const HandoffServices& services);

}  // namespace velta::blockchain::production
