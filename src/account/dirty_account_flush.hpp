#pragma once
// The dirty-account flush: writes the current record of every account marked in
// DIRTY_ACCOUNTS to the accounts column family through DB_WRITER, 1,000 accounts per
// acknowledged batch, and clears a mark only once the writer confirmed the batch and only
// when the account was not marked again after its record was encoded.
//
// It stands aside while recovery mode is on and while an account replacement runs, holds a
// shared permit of the replacement gate from encoding a chunk until the writer answers, and
// stops when a replacement ran between two chunks. Two flushes never work on one account at
// once: accounts take one of a fixed table of striped async mutexes, in ascending order.
#include <cstddef>

#include "account/account_loader.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/chain_status.hpp"
#include "storage/db_writer.hpp"

namespace velta::account {

inline constexpr std::size_t kFlushChunkSize = 1'000;

runtime::Task<storage::ChainStatus> flush_dirty_accounts(DatabaseHandle db);
// As above through `writer` (nullptr: no writer started).
runtime::Task<storage::ChainStatus> flush_dirty_accounts_via(const storage::DbWriterSender* writer,
                                                                                  DatabaseHandle db);

}  // namespace velta::account
