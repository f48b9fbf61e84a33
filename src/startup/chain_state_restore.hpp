#pragma once
// The start-up restore of the chain state from the database: every stored account balance
// into the in-memory balance map, and the recorded burned supply taken off the total supply.
// Run once per start: a second run would take the burned supply off twice.
#include <memory>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"

namespace velta::storage {
class Database;
}

namespace velta::startup {

// Problems are logged; undecodable rows are skipped without a message.
runtime::Task<void> restore_blockchain_state_from_db(std::shared_ptr<const storage::Database> db,
                                                     std::shared_ptr<blockchain::ChainLock> state);

}  // namespace velta::startup
