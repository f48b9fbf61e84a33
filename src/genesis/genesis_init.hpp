#pragma once
// One-time genesis initialisation of the main database, and the start-up check that a
// database's genesis identity matches this program.
//
// A database is either markerless (and then must be completely empty) or initialised: its
// `meta_cf` holds genesis_state_initialized_v1 and genesis_manifest_commitment_v1, both the
// manifest commitment, written in the same atomic batch as every genesis row. There is no
// migration of a markerless database that holds data, and no adoption of another genesis.
#include <cstddef>

#include "genesis/genesis.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}

namespace velta::genesis {

inline constexpr const char* kRepairMissingGenesisVar = "VELTA_REPAIR_MISSING_GENESIS";

// Whether the operator asks to re-insert a missing block zero: VELTA_REPAIR_MISSING_GENESIS
// trimmed is "1", or "true" / "yes" in any case. (Stand-in until the ledger database
// module provides it.)
bool repair_missing_genesis_requested();

// Writes the genesis of `manifest` into a fresh database in one synced batch and returns
// the number of validators; returns 0 without writing when the database already carries
// this genesis. Refuses a database with data but no markers, or markers of another genesis.
Result<std::size_t> genesis_one_time_init(const storage::Database& database, const GenesisManifest& manifest);

// Loads the genesis files (load_genesis_manifest) and runs genesis_one_time_init.
Result<std::size_t> initialize_genesis_once(const storage::Database& database);

// The identity check run before anything else touches the database: a markerless database
// must be empty; an initialised one must carry the required commitment, the canonical block
// zero (re-inserted only when repair is requested) and the canonical genesis hash.
Status verify_genesis_commitment(const storage::Database& database);

}  // namespace velta::genesis
