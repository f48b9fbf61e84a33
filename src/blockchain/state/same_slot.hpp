#pragma once
// Pure checks of the block store against the in-memory chain (the caller holds its lock):
// whether a hash names a real block body, which of two blocks of one slot wins, and which
// epoch boundaries lie between two slots.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"

namespace velta::blockchain {

struct SameSlotVerdict {
  enum class Kind { SameBlock, KeepExisting, PreferIncoming, NoConflict };
  Kind kind = Kind::NoConflict;
  // KeepExisting and PreferIncoming: the slot's leader (base58) when one was computed, and
  // the hash of the block the chain holds at the slot.
  std::optional<std::string> expected_leader;
  std::string existing_hash;
};

// Whether the window holds a block of `hash` that is not a snapshot stub and has a body.
bool chain_has_block_body(const Blockchain& chain, std::string_view hash);
inline bool chain_has_materialized_block(const Blockchain& chain, std::string_view hash) {
  return chain_has_block_body(chain, hash);
}

// The verdict for `incoming` against the block the chain holds at its slot. A block by the
// slot's leader (its validator or leader_pubkey) beats one that is not; otherwise the smaller
// hash text wins. The leader comes from the chain's published validator snapshot.
SameSlotVerdict same_slot_verdict(const Blockchain& chain, const Block& incoming);
// The same with the slot's leader given (none: neither block counts as the leader's).
SameSlotVerdict same_slot_verdict(const Blockchain& chain, const Block& incoming,
                                  const std::optional<std::string>& leader);
inline SameSlotVerdict classify_same_slot(const Blockchain& chain, const Block& incoming) {
  return same_slot_verdict(chain, incoming);
}

// The epochs e with from / 172,800 < e <= to / 172,800, ascending.
std::vector<std::uint64_t> epochs_crossed(std::uint64_t from_slot, std::uint64_t to_slot);

}  // namespace velta::blockchain
