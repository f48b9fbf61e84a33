#include "account/dirty_account_flush.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "account/db_writer_link.hpp"
#include "account/replacement_gate.hpp"
#include "runtime/sync.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"

namespace velta::account {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

namespace {

constexpr std::size_t kFlushLockStripes = 256;

// ACCOUNT_FLUSH_LOCKS: a fixed table of async mutexes; an account takes the stripe of its hash.
std::array<std::unique_ptr<runtime::Semaphore>, kFlushLockStripes>& flush_lock_table() {
  static auto table = [] {
    std::array<std::unique_ptr<runtime::Semaphore>, kFlushLockStripes> t;
    for (auto& s : t) s = std::make_unique<runtime::Semaphore>(1);
    return t;
  }();
  return table;
}

// Takes the stripes of the chunk's accounts in ascending order and holds them.
runtime::Task<std::vector<runtime::SemaphorePermit>> lock_flush_stripes(
    const std::vector<std::pair<std::string, std::uint64_t>>& chunk) {
  std::vector<std::size_t> stripes;
  stripes.reserve(chunk.size());
  for (const auto& [key, generation] : chunk) stripes.push_back(std::hash<std::string>{}(key) % kFlushLockStripes);
  std::sort(stripes.begin(), stripes.end());
  stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  std::vector<runtime::SemaphorePermit> held;
  held.reserve(stripes.size());
  for (std::size_t s : stripes) held.push_back(co_await flush_lock_table()[s]->acquire());
  co_return held;
}

BlockchainError flush_database_error(std::string text) {
  return BlockchainError(BlockchainErrorKind::Database, std::move(text));
}

}  // namespace

runtime::Task<storage::ChainStatus> flush_dirty_accounts(DatabaseHandle db) {
  co_return co_await flush_dirty_accounts_via(storage::DB_WRITER.get(), std::move(db));
}

runtime::Task<storage::ChainStatus> flush_dirty_accounts_via(const storage::DbWriterSender* writer,
                                                                      DatabaseHandle db) {
  if (util::recovery_mode_active()) {
    VLOG_DEBUG(kAccountLogTarget, "[AccountFlush] Skipping dirty-account flush while recovery mode is active");
    co_return storage::ChainStatus{};
  }
  if (account_replacement_in_progress()) {
    VLOG_DEBUG(kAccountLogTarget, "[AccountFlush] Skipping dirty-account flush while account replacement is in progress");
    co_return storage::ChainStatus{};
  }
  const std::uint64_t epoch = account_replacement_epoch();
  const auto dirty = DIRTY_ACCOUNTS().snapshot();
  if (dirty.empty()) co_return storage::ChainStatus{};
  VLOG_INFO(kAccountLogTarget, "[AccountFlush] Processing {} dirty accounts in chunks of {}", dirty.size(),
            kFlushChunkSize);

  for (std::size_t begin = 0; begin < dirty.size(); begin += kFlushChunkSize) {
    if (account_replacement_in_progress()) {
      VLOG_DEBUG(kAccountLogTarget, "[AccountFlush] Stopping dirty-account flush because account replacement started");
      co_return storage::ChainStatus{};
    }
    const std::vector<std::pair<std::string, std::uint64_t>> chunk(
        dirty.begin() + static_cast<std::ptrdiff_t>(begin),
        dirty.begin() + static_cast<std::ptrdiff_t>(std::min(dirty.size(), begin + kFlushChunkSize)));
    auto permit = co_await account_replacement_read_permit();
    if (!permit || account_replacement_epoch() != epoch) {
      VLOG_DEBUG(kAccountLogTarget, "[AccountFlush] Stopping dirty-account flush because account replacement started");
      co_return storage::ChainStatus{};
    }
    auto stripes = co_await lock_flush_stripes(chunk);

    struct Encoded {
      std::string key;
      std::uint64_t generation;
      Bytes value;
    };
    std::vector<Encoded> writes;
    std::vector<std::pair<std::string, std::uint64_t>> unwritten;
    for (const auto& [key, snapshot_generation] : chunk) {
      // The mark's generation before encoding: a change made after the encoding marks anew.
      const std::uint64_t generation = DIRTY_ACCOUNTS().generation(key);
      AccountEntry entry = ACCOUNTS().get(key);
      if (!entry) {
        VLOG_WARN(kAccountLogTarget, "[AccountFlush] Dirty account {} not found in ACCOUNT_STORE during flush.", key);
        unwritten.emplace_back(key, generation);
        continue;
      }
      codec::CompactResult<Bytes> encoded = Bytes{};
      {
        auto value = co_await entry->read();
        encoded = codec::compact_encode(*value);
      }
      if (!encoded) {
        VLOG_ERROR(kAccountLogTarget, "[AccountFlush] Failed to serialize account {}: {}", key, encoded.error().message);
        unwritten.emplace_back(key, generation);
        continue;
      }
      writes.push_back(Encoded{key, generation, std::move(*encoded)});
    }
    if (writes.empty()) {
      for (const auto& [key, generation] : unwritten) DIRTY_ACCOUNTS().clear_if(key, generation);
      continue;
    }
    if (account_replacement_in_progress()) {
      VLOG_DEBUG(kAccountLogTarget,
                 "[AccountFlush] Dropping serialized dirty-account batch because account replacement started");
      co_return storage::ChainStatus{};
    }
    storage::ColumnFamily cf = db->db().cf(storage::ACCOUNTS_CF);
    if (!cf) co_return Err(flush_database_error(fmt::format("CF '{}' not found", storage::ACCOUNTS_CF)));
    storage::WriteBatch batch;
    for (const Encoded& w : writes) batch.put(cf, w.key, w.value);
    if (writer == nullptr || !writer->valid()) {
      VLOG_ERROR(kAccountLogTarget, "[AccountFlush] DB_WRITER not initialized.");
      co_return Err(flush_database_error("DB_WRITER not initialized"));
    }
    auto [ack, reply] = storage::make_write_ack();
    // Named before the await (GCC 12 may destroy a temporary in a co_await twice).
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
    if (auto sent = co_await send_to_db_writer(*writer, std::move(command)); !sent) {
      VLOG_ERROR(kAccountLogTarget, "[AccountFlush] Failed to send account batch to DB_WRITER: {}", "channel closed");
      co_return Err(flush_database_error("Batch send error: channel closed"));
    }
    const auto answer = co_await wait_for_write_ack(std::move(reply));
    if (!answer || answer->status == storage::AckStatus::Closed) {
      VLOG_ERROR(kAccountLogTarget,
                 "[AccountFlush] DB_WRITER ack channel dropped — keeping {} dirty markers for retry", writes.size());
      co_return Err(flush_database_error("DB_WRITER ack channel dropped"));
    }
    if (answer->status == storage::AckStatus::Failed) {
      VLOG_ERROR(kAccountLogTarget,
                 "[AccountFlush] DB_WRITER reported error for {} accounts: {} — keeping dirty markers for retry",
                 writes.size(), answer->error);
      co_return Err(flush_database_error(fmt::format("Batch write failed: {}", answer->error)));
    }
    VLOG_INFO(kAccountLogTarget, "[AccountFlush] Durable write of {} accounts confirmed.", writes.size());
    for (const Encoded& w : writes) DIRTY_ACCOUNTS().clear_if(w.key, w.generation);
  }
  co_return storage::ChainStatus{};
}

}  // namespace velta::account
