#pragma once
// Rebuilding the derived account stores from the accounts column family after a start or a
// snapshot restore. Records that cannot be used (non-UTF-8 or empty key, undecodable value)
// are skipped with a warning. Neither rebuild marks accounts dirty or enters them into the
// account LRU: what they load is already committed.
#include <cstdint>

#include "account/account_loader.hpp"
#include "account/append_vec.hpp"
#include "runtime/task.hpp"

namespace velta::account {

// Stores every usable committed account in the slot's account file and puts it into
// ACCOUNTS and ACCOUNT_BALANCE_CACHE, then asks for the file's write-back.
runtime::Task<FileResult<void>> populate_appendvec_from_rocksdb(DatabaseHandle db, std::uint64_t slot);

// Empties ACCOUNT_BALANCE_CACHE and refills it, with ACCOUNTS, from the first MAX_ENTRIES
// usable accounts in key order.
runtime::Task<FileResult<void>> repopulate_balance_cache(DatabaseHandle db);

}  // namespace velta::account
