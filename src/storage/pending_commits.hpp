#pragma once
// Recovery of block commits that an earlier run began and did not finish.
//
// Each entry of pending_block_commits ("commit_{index}" -> PendingBlockCommit) is replayed
// in key order as one atomic batch (block, its confirmed transactions, the listed
// accounts, removal of the entry) followed by a flush. Before a replay, the key's index,
// the record's block_index and the block's own index must agree. A commit that cannot be
// replayed quarantines the database: recover_pending_commits then returns an error on
// which start-up stops, and the write actor refuses every command.

#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "storage/chain_status.hpp"
#include "storage/database.hpp"
#include "storage/pending_block_commit.hpp"
#include "util/result.hpp"

namespace velta::storage {

// Replays every pending commit. Success when none was met that could not be replayed;
// otherwise the database is quarantined and the error is "Database quarantined: {reason}".
Status recover_pending_commits(const Database& db);

// The atomic commit of one block (looked up by the block's own index). Refuses blocks with
// staking transactions and commits while account state is untrusted.
ChainStatus replay_pending_commit(const blockchain::Block& block, const Database& db);

// True when one of the block's transactions is a staking kind (StakeDelegate,
// StakeUndelegate, RegisterValidator, ValidatorExit, WithdrawStake).
bool block_touches_staking_state(const blockchain::Block& block);

// Sets the process-wide quarantine (kept until the process ends) and logs "🚨 DATABASE
// QUARANTINE ACTIVATED: {}. Node entering read-only safe mode.".
void quarantine_database(std::string_view reason);
bool is_database_quarantined();
// The reason of the first quarantine; empty while none.
std::string database_quarantine_reason();
// Lifts the quarantine; for tests only.
void clear_database_quarantine_for_testing();

}  // namespace velta::storage
