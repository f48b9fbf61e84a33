#pragma once
// The durable backups "PROPOSAL_{hash}" (column family buffered_blocks) of the blocks this node
// votes on. The node's own vote only locks on a block whose body it can find again after a
// crash: the backup is written durably before the tower takes the vote, is read back into
// PROPOSED_BLOCKS at start-up, and is deleted once its slot lies well below the finalized slot.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

// Backups this far below the finalized slot are deleted.
inline constexpr std::uint64_t PROPOSAL_BACKUP_KEEP_SLOTS = 32;

// Makes the body of block `hash` (lowercase hex) at `slot` durable: nothing to do without a
// database, when the chain holds the block or when its backup is known to be stored; else the
// body found in PROPOSED_BLOCKS or among the engine's proposals is written as its backup
// (durably, in one batch with the deletion of the backups written for slots
// PROPOSAL_BACKUP_KEEP_SLOTS or more below the finalized slot), else a stored backup is looked
// for. Errors: "block body not found locally", the encoder's and the store's error texts.
runtime::Task<Status> ensure_vote_body_durable(VornicBft& engine, std::uint64_t slot, const std::string& hash);

struct RestoredProposalBackups {
  std::size_t restored = 0;  // put back into PROPOSED_BLOCKS
  std::size_t removed = 0;   // at or below the finalized slot, held by the chain, or unreadable
};

// At start-up: every stored backup above `finalized_slot` whose block the chain does not hold
// goes back into PROPOSED_BLOCKS; the others are deleted. Errors: the store's error text.
runtime::Task<Result<RestoredProposalBackups>> restore_proposal_backups(VornicBft& engine,
                                                                       std::uint64_t finalized_slot);

}  // namespace velta::vornic
