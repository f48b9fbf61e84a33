#pragma once
// Start-up check of the persisted genesis accounts: liquid accounts in `accounts`, vote
// accounts in `vote_accounts`, stake accounts in `stake_accounts`. Reads only; never
// repairs.
//
// While the chain is at genesis (no block beyond zero, no committed account slot) every
// row must be exactly what the genesis initialisation wrote. Once the chain has moved on,
// genesis accounts are spent from and voted with like any other, so only their identity
// is checked: each row exists and decodes, under its own address, with its program owner
// and, for vote and stake accounts, its validator identity.
#include <cstdint>
#include <functional>

#include "genesis/genesis.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}

namespace velta::genesis {

enum class GenesisCheckDepth {
  Full,      // every field as written at genesis
  Identity,  // existence, address, owner, validator identity
};

// Full while the chain is at genesis: `meta_cf` holds no latest block index above 0 and no
// accounts committed slot above 0 (absent, unreadable or malformed values count as 0), and
// `blocks` holds no block entry above index 0.
GenesisCheckDepth genesis_check_depth(const storage::Database& database);

// Compares the stored genesis accounts with `manifest` at `depth`; the first difference is
// the error. Read and decode failures name the account and carry the cause after ": ".
Status verify_genesis_state(const storage::Database& database, const GenesisManifest& manifest,
                            GenesisCheckDepth depth);
// At the depth genesis_check_depth chooses.
Status verify_genesis_state(const storage::Database& database, const GenesisManifest& manifest);

// The start-up step: logs the check and its outcome and gives "persisted genesis account
// validation failed; manual recovery is required" on failure.
Status validate_persisted_genesis_accounts(const storage::Database& database, const GenesisManifest& manifest);

// The start-up question with its own lines: true when the node may continue. The manifest is
// loaded anew (load_genesis_manifest unless a test gives its loader); a chain at genesis is
// compared in full, one beyond genesis by identity, after the existing-state line.
bool validate_fresh_genesis_accounts(const storage::Database& database,
                                     const std::function<Result<GenesisManifest>()>& load_manifest = load_genesis_manifest);

}  // namespace velta::genesis
