#pragma once
// The ledger database: a RocksDB database of its own with the 20 families of
// LEDGER_COLUMN_FAMILIES, opened once per process on first use (LEDGER_DB). It fails
// closed: a parent directory that cannot be created ends the process with code 80, a
// database that cannot be opened with code 81; nothing is repaired or replaced.
//
// initialize_ultra_ledger proves at start-up that block zero of the ledger is the
// canonical genesis block, seeds an empty ledger with it, and on operator request
// (VELTA_REPAIR_MISSING_GENESIS) re-inserts a missing block zero into a ledger that holds
// data - block zero only: the latest-block pointer of such a ledger is left alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::storage {

// The process-wide ledger object; set once by initialize_ultra_ledger.
inline util::SetOnce<std::shared_ptr<DaridArozer>> ULTRA_LEDGER{"ULTRA_LEDGER"};


// The process-wide ledger database, opened on the first call (concurrent first callers
// wait for that one opening) at the ledger_db_path of the installed storage paths (the
// defaults while none are installed). The first path wins for the life of the process.
std::shared_ptr<Store> get_ledger_db();

// Opens the ledger database at `path`; never returns a failure: a parent directory that
// cannot be created exits with code 80 ("ledger_db_parent_dir"), an open failure with 81
// ("ledger_db_open_fail_closed"), through util::fatal_error.
std::shared_ptr<Store> open_ledger_db(const std::string& path);

// VELTA_REPAIR_MISSING_GENESIS trimmed is "1", or "true" / "yes" in any case.
bool repair_missing_genesis_requested();

// What the ledger check compares against: the canonical genesis block, and the block hash
// function that recomputes a block's hash from its fields.
struct CanonicalGenesis {
  blockchain::Block block;
  std::function<std::string(const blockchain::Block&)> block_hash;
};

// Steps of the start-up check on one ledger database: verify block zero, or prove the
// ledger empty and seed it (block zero and "latest_block" in one synced batch), or with
// the repair switch re-insert block zero alone. Errors are the texts the start-up sequence
// stops with; nothing is written when a check fails.
Status check_ledger_genesis(Store& ledger, const CanonicalGenesis& genesis);

struct UltraLedgerSetup {
  CanonicalGenesis genesis;
  // Starts the ledger maintenance task (background_optimization_loop) for the newly set
  // ledger object; empty: none.
  std::function<void(const std::shared_ptr<DaridArozer>&)> start_optimization_task;
  // Where the ledger's epoch checkpoints go (the snapshot directory of the storage layout).
  std::string snapshot_dir;
};

// check_ledger_genesis on get_ledger_db(), then builds the ledger object and sets
// ULTRA_LEDGER once (a later call logs "Darid-Arozer was already initialized, using
// existing instance" and starts nothing).
Status initialize_ultra_ledger(const UltraLedgerSetup& setup);

// The latest block of any database with a `blocks` family: "latest_block" decoded, else a
// backward scan for the highest decodable block entry; nothing when none. Errors: "Column
// family 'blocks' not found", "Failed to retrieve latest block: {}", "Failed to
// deserialize latest block: {}".
Result<std::optional<blockchain::Block>> read_latest_block_cf(const Store& db);

}  // namespace velta::storage
