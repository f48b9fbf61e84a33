#include "account/account_save.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "account/account_entry.hpp"
#include "account/db_writer_link.hpp"
#include "account/dirty_account_flush.hpp"
#include "account/replacement_gate.hpp"
#include "account/slot_account_files.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::account {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

runtime::Task<storage::ChainStatus> save_account(std::string key, std::uint64_t balance,
                                                          std::optional<Bytes> storage, std::uint64_t slot,
                                                          DatabaseHandle db) {
  co_return co_await save_account_via(storage::DB_WRITER.get(), std::move(key), balance, std::move(storage), slot,
                                      std::move(db));
}

runtime::Task<storage::ChainStatus> save_account_via(const storage::DbWriterSender* writer, std::string key,
                                                              std::uint64_t balance, std::optional<Bytes> storage,
                                                              std::uint64_t slot, DatabaseHandle db) {
  const std::string prefix = fmt::format("[SaveAccount for {} @ slot {}]", key, slot);
  VLOG_INFO(kAccountLogTarget, "{} 🚀 Starting save.", prefix);
  if (storage && storage->size() > kMaxAccountStorage) {
    co_return Err(BlockchainError(BlockchainErrorKind::Validation,
                                  fmt::format("Account storage too large: {} bytes exceeds {} byte limit",
                                              storage->size(), kMaxAccountStorage)));
  }
  auto permit = co_await account_replacement_read_permit();
  if (!permit) {
    co_return Err(BlockchainError(BlockchainErrorKind::Storage,
                                  "Account state replacement is incomplete; account not saved"));
  }
  auto entry_data = encode_account_entry(AccountRaw{balance, key, storage});
  if (!entry_data) {
    co_return Err(BlockchainError(BlockchainErrorKind::Serialization,
                                  fmt::format("Failed to serialize Account: {}", entry_data.error())));
  }
  auto file = co_await get_slot_appendvec(slot);
  if (!file) {
    co_return Err(BlockchainError(BlockchainErrorKind::Storage,
                                  fmt::format("AppendVec init failed: {}", file.error().message)));
  }
  auto write_file = [file = *file, key, data = std::move(*entry_data)] { return file->store(key, data); };
  auto stored = co_await runtime::run_blocking(std::move(write_file));
  if (!stored) {
    co_return Err(BlockchainError(BlockchainErrorKind::Storage,
                                  fmt::format("AppendVec write failed: {}", stored.error().message)));
  }
  AccountData data{balance, std::move(storage)};
  auto encoded = codec::compact_encode(data);
  if (!encoded) {
    co_return Err(BlockchainError(BlockchainErrorKind::Serialization,
                                  fmt::format("Failed to serialize AccountData: {}", encoded.error().message)));
  }
  co_await store_account_value(key, std::move(data));
  DIRTY_ACCOUNTS().mark(key);
  {
    auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
    cache->put(key, balance);
    VLOG_INFO(kAccountLogTarget, "{} Updated ACCOUNT_BALANCE_CACHE with new balance: {}", prefix, balance);
  }

  storage::WriteBatch batch;
  storage::ColumnFamily cf = db->db().cf(storage::ACCOUNTS_CF);
  if (!cf) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("CF '{}' not found", storage::ACCOUNTS_CF)));
  }
  batch.put(cf, key, *encoded);
  if (writer == nullptr || !writer->valid()) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, "DB_WRITER not initialized"));
  }
  // Commands are named before the await (GCC 12 may destroy a temporary in a co_await twice).
  storage::DbWriterCommand batch_command = storage::ApplyBatch{std::move(batch)};
  if (auto sent = co_await send_to_db_writer(*writer, std::move(batch_command)); !sent) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, "Failed to queue AccountData batch: channel closed"));
  }
  auto [ack, reply] = storage::make_write_ack();
  storage::DbWriterCommand flush_command = storage::Flush{std::move(ack)};
  if (auto sent = co_await send_to_db_writer(*writer, std::move(flush_command)); !sent) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, "Failed to queue flush command: channel closed"));
  }
  auto answer = co_await wait_for_write_ack(std::move(reply), kSaveFlushWait);
  if (!answer) co_return Err(BlockchainError(BlockchainErrorKind::Database, "DB flush timeout"));
  if (answer->status == storage::AckStatus::Closed) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, "DB flush notification failed"));
  }
  if (answer->status == storage::AckStatus::Failed) {
    co_return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("DB flush failed: {}", answer->error)));
  }
  VLOG_INFO(kAccountLogTarget, "{} ✅ Account save complete (AppendVec and RocksDB synced)", prefix);
  co_return storage::ChainStatus{};
}

runtime::Task<void> commit_accounts(DatabaseHandle db) {
  VLOG_INFO(kAccountLogTarget, "💾 Background account state flushing task started. Interval: {}s",
            kCommitPeriod.count());
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kCommitPeriod);
  for (;;) {
    co_await interval.tick();
    VLOG_DEBUG(kAccountLogTarget, "💾 Flushing dirty accounts to DB...");
    if (auto flushed = co_await flush_dirty_accounts(db); !flushed) {
      VLOG_ERROR(kAccountLogTarget, "💾 Error committing accounts to DB: {}", flushed.error().to_string());
    }
  }
}

}  // namespace velta::account
