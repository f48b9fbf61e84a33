#pragma once
// What an account holds, asked of the layered stores cheapest first:
//   balance cache, ACCOUNTS, the ledger's account index (location cache or
//   "appendvec_offsets" record -> the slot's account file), the accounts family, the stake
//   families ("stake_accounts", with the "stake_" prefixed retry, else "stakes"),
//   "vote_accounts", and the account file of the caller's slot.
// The layer that answers is copied into the faster ones (the balance cache always;
// ACCOUNTS for the accounts family and the slot's account file, as a get-or-insert). A key
// found nowhere has balance 0 and nothing is cached.
//
// A key that is an account name (is_account_name) is resolved through the key files first.
// No lock is held while another is awaited: a value is copied and its lock released
// before the balance cache is taken. Account files are only opened, never created.
#include <cstdint>
#include <string>

#include "account/account_loader.hpp"
#include "account/append_vec.hpp"
#include "runtime/task.hpp"
#include "util/u128.hpp"

namespace velta::account {

// Errors: the key files' error; "No public key mapped for name: {}"; the slot file's open
// error; "Checksum verification failed for account '{}' in AppendVec"; "Account name '{}'
// (pubkey: {}) not found or has no balance."
runtime::Task<FileResult<u128>> get_account_balance(std::string key, std::uint64_t slot, DatabaseHandle db);

}  // namespace velta::account
