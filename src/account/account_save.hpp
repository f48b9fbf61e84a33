#pragma once
// Saving one account everywhere at once, and the periodic commit of dirty accounts.
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_loader.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/chain_status.hpp"
#include "storage/db_writer.hpp"
#include "util/bytes.hpp"

namespace velta::account {

inline constexpr std::uint64_t kMaxAccountStorage = 10'485'760;
inline constexpr std::chrono::milliseconds kSaveFlushWait{1'000};
inline constexpr std::chrono::seconds kCommitPeriod{30};

// Writes the account to its slot's account file, ACCOUNTS (marked dirty), the balance cache
// and the accounts column family through DB_WRITER, then waits up to 1 s for the writer's
// flush. Holds a shared permit of the replacement gate throughout, so the caller must hold
// none. Once the in-memory entry is written a later failure leaves it there, marked dirty,
// for the periodic commit.
runtime::Task<storage::ChainStatus> save_account(std::string key, std::uint64_t balance,
                                                                      std::optional<Bytes> storage, std::uint64_t slot,
                                                                      DatabaseHandle db);
// As above through `writer` (nullptr: no writer started).
runtime::Task<storage::ChainStatus> save_account_via(const storage::DbWriterSender* writer,
                                                                          std::string key, std::uint64_t balance,
                                                                          std::optional<Bytes> storage,
                                                                          std::uint64_t slot, DatabaseHandle db);

// Runs flush_dirty_accounts at once and then every 30 seconds, logging failures; never returns.
runtime::Task<void> commit_accounts(DatabaseHandle db);

}  // namespace velta::account
