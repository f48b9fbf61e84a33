#pragma once
// Reading an account record for execution: from ACCOUNTS, else the accounts column family,
// else the slot's account file (the only layer with a checksum, verified before decoding).
// What the lower layers give is entered into ACCOUNTS unless the key appeared there meanwhile.
#include <cstdint>
#include <string>

#include "account/account_data.hpp"
#include "account/account_loader.hpp"
#include "runtime/task.hpp"

namespace velta::account {

// Errors: "Column family 'accounts' not found", the database's or decoder's text, the slot
// file's opening error, "Checksum verification failed for {}", "Deserialization error in
// AppendVec for {}". A key in none of the stores reads as balance 0; a slot without an
// account file is not created and reads as holding no record.
runtime::Task<Result<AccountRaw>> read_account_from_appendvec(std::string key, std::uint64_t slot, DatabaseHandle db);

}  // namespace velta::account
