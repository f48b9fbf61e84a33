#pragma once
// Building the chain-state object at start-up, after the database is open and the one-time
// genesis initialisation has run: the window holding the genesis block, the hash index,
// RECENT_HASHES primed with the genesis hash, the supply cap check, the balance caches (only
// for a database this start-up created), the validator list of leader selection and the RAM
// balance overlay. Never writes to the database.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "account/account_caches.hpp"
#include "blockchain/state/chain_state.hpp"
#include "genesis/genesis.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

// The sum of the genesis balances when it is at most MAX_SUPPLY (logs "Supply cap check
// passed: ..."); else "FATAL: Genesis total supply {} exceeds MAX_SUPPLY {}  -  aborting".
Result<u128> check_genesis_supply(std::span<const genesis::GenesisAccount> accounts);

// The chain state, or the error that makes start-up fatal. `allow_genesis_writes`: this
// start-up created the database (the balance caches are then hydrated from genesis).
runtime::Task<Result<Blockchain>> construct_blockchain(std::shared_ptr<const storage::Database> db,
                                                       bool allow_genesis_writes);

// STAND-IN for iterating ACCOUNTS, which the account store does not offer yet: visits the
// ACCOUNTS entries of the embedded genesis accounts. The RAM overlay is seeded from it.
void for_each_account_entry(const std::function<void(const std::string&, const account::AccountEntry&)>& visit);

}  // namespace velta::blockchain
