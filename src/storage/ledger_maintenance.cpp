// The ledger's maintenance cycle and the task that runs it every 10 seconds.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <rocksdb/db.h>

#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/checkpoint.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "util/duration_format.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace velta::storage {
namespace {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;
using MaintenanceClock = std::chrono::steady_clock;

std::string maintenance_elapsed(MaintenanceClock::time_point start) {
  return util::format_duration(MaintenanceClock::now() - start);
}

// The step guard: true when the step is due and its running flag was taken. A slot not above
// the step's last one is logged as "{step} Skipping (non-monotonic) current_slot={} <= {label}={}".
bool maintenance_step_due(MaintenanceState& state, std::uint64_t current_slot, std::uint64_t interval,
                          std::string_view step, std::string_view last_label) {
  const std::uint64_t last = state.last_slot.load();
  if (current_slot <= last) {
    VLOG_DEBUG(kStorageLogTarget, "{} Skipping (non-monotonic) current_slot={} <= {}={}", step, current_slot,
               last_label, last);
    return false;
  }
  if (current_slot - last < interval) return false;
  bool expected = false;
  return state.running.compare_exchange_strong(expected, true);
}

void finish_maintenance_step(MaintenanceState& state, std::uint64_t current_slot, std::uint64_t add_total) {
  state.total.fetch_add(add_total);
  state.last_slot.store(current_slot);
  state.running.store(false);
}

// The slot field of an "appendvec_offsets" key: its second "_"-separated field.
std::optional<std::uint64_t> offset_record_slot(std::string_view key) {
  const auto first = key.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(first + 1);
  const auto second = rest.find('_');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return util::parse_unsigned_u64(rest);
}

}  // namespace

runtime::Task<ChainStatus> DaridArozer::ledger_optimization_cycle(std::uint64_t current_slot) {
  auto self = shared_from_this();
  auto job = [self, current_slot] { return self->run_optimization_cycle(current_slot); };
  co_return co_await runtime::run_blocking(std::move(job));
}

ChainStatus DaridArozer::run_optimization_cycle(std::uint64_t current_slot) {
  std::lock_guard lock(cycle_mutex_);
  return run_cycle_locked(current_slot);
}

ChainStatus DaridArozer::run_cycle_locked(std::uint64_t current_slot) {
  const std::uint64_t last = last_opt.load();
  if (current_slot <= last) {
    VLOG_DEBUG(kStorageLogTarget,
               "[LEDGER OPT] Skipping optimization cycle: non-monotonic slot (current={} <= last_opt={})",
               current_slot, last);
    return {};
  }
  if (current_slot - last < kMinCycleDistance) return {};
  const auto start = MaintenanceClock::now();
  std::uint32_t operations = 0;

  cleanup_dead_accounts(current_slot);

  if (maintenance_step_due(*gc_state, current_slot, kGcInterval, "[GC]", "last_gc")) {
    if (auto st = gc_appendvec_offsets(current_slot); !st) return st;
    ++operations;
  }
  if (maintenance_step_due(*compaction_state, current_slot, kCompactionInterval, "[COMPACT]", "last_compaction")) {
    compact_ledger_db(current_slot);
    ++operations;
  }
  if (maintenance_step_due(*snapshot_state, current_slot, kSnapshotInterval, "[SNAPSHOT]", "last_snapshot")) {
    create_epoch_snapshot(current_slot);
    ++operations;
  }
  auto flushed = flush_pending_deltas_now();
  if (!flushed) return Err(std::move(flushed).error());
  if (*flushed > 0) ++operations;

  last_opt.store(current_slot);
  optimization_cycles.fetch_add(1);
  if (operations > 0) {
    VLOG_INFO(kStorageLogTarget, "\u26A1 Optimization cycle completed in {}: {} operations at slot {}",
              maintenance_elapsed(start), operations, current_slot);
  }
  return {};
}

void DaridArozer::cleanup_dead_accounts(std::uint64_t current_slot) {
  const std::uint64_t cutoff = saturating_sub(current_slot, kRetentionWindow);
  account_index->entries.retain(
      [&](const std::string&, AccountIndexEntry& e) { return e.slot > cutoff && e.alive; });
  VLOG_DEBUG(kStorageLogTarget, "\U0001F9F9 Cleaned dead accounts older than slot {}", cutoff);
}

ChainStatus DaridArozer::gc_appendvec_offsets(std::uint64_t current_slot) {
  VLOG_INFO(kStorageLogTarget, "\U0001F5D1\uFE0F Starting AppendVec GC at storage_seq {}", current_slot);
  const auto start = MaintenanceClock::now();
  const std::uint64_t cutoff = saturating_sub(current_slot, kRetentionWindow);
  std::uint64_t reclaimed = 0;
  std::vector<Bytes> doomed;
  if (ColumnFamily cf = db->cf(APPENDVEC_OFFSETS_CF)) {
    Cursor c = db->cursor(cf);
    // A read error skips to the key after the last one read and the walk goes on; a second
    // error with no record read in between ends it.
    std::optional<Bytes> last_read;
    bool read_since_error = true;
    for (c.seek_to_first();;) {
      if (!c.valid()) {
        if (c.status()) break;
        VLOG_WARN(kStorageLogTarget, "AppendVec GC skipped an unreadable offset record: {}", c.status().error());
        if (!read_since_error) break;
        read_since_error = false;
        if (!last_read) {
          c.seek_to_first();
          continue;
        }
        Bytes after = *last_read;
        after.push_back(0);
        c.seek(after);
        continue;
      }
      read_since_error = true;
      last_read.emplace(c.key().begin(), c.key().end());
      auto slot = offset_record_slot(c.key_text());
      if (slot && *slot < cutoff) {
        doomed.push_back(*last_read);
        reclaimed += kGcBytesPerRecord;
      }
      c.next();
    }
  }
  if (!doomed.empty()) {
    if (ColumnFamily cf = db->cf(APPENDVEC_OFFSETS_CF)) {
      WriteBatch batch;
      for (const Bytes& key : doomed) batch.del(cf, key);
      if (auto st = db->write(batch); !st) {
        gc_state->running.store(false);
        return Err(BlockchainError(BlockchainErrorKind::Database, st.error()));
      }
    }
  }
  finish_maintenance_step(*gc_state, current_slot, reclaimed);
  VLOG_INFO(kStorageLogTarget, "\u2705 AppendVec GC completed in {}, reclaimed {} bytes (storage_seq={})",
            maintenance_elapsed(start), reclaimed, current_slot);
  return {};
}

void DaridArozer::compact_ledger_db(std::uint64_t current_slot) {
  VLOG_INFO(kStorageLogTarget, "\U0001F5DC\uFE0F Starting RocksDB compaction at slot {}", current_slot);
  const auto start = MaintenanceClock::now();
  if (auto st = flush_wal_with_sync_policy(*db); !st) {
    VLOG_WARN(kStorageLogTarget, "\u26A0\uFE0F WAL flush failed: {}", st.error());
  }
  for (std::string_view name : {ACCOUNTS_CF, TRANSACTIONS_CF, BLOCKS_CF, CONFIRMED_TX_CF}) {
    ColumnFamily cf = db->cf(name);
    if (!cf) continue;
    (void)db->raw().CompactRange(rocksdb::CompactRangeOptions(), cf, nullptr, nullptr);
    VLOG_DEBUG(kStorageLogTarget, "Compacted CF: {}", name);
  }
  finish_maintenance_step(*compaction_state, current_slot, 1);
  VLOG_INFO(kStorageLogTarget, "\u2705 RocksDB compaction completed in {}", maintenance_elapsed(start));
}

void DaridArozer::create_epoch_snapshot(std::uint64_t current_slot) {
  VLOG_INFO(kStorageLogTarget, "\U0001F4F8 Creating epoch snapshot at slot {}", current_slot);
  const auto start = MaintenanceClock::now();
  auto created = create_checkpoint(*db, snapshot_dir_, fmt::format("epoch_{}", current_slot));
  if (created) {
    VLOG_INFO(kStorageLogTarget, "\u2705 Epoch snapshot created at {} for slot {}", *created, current_slot);
    prune_checkpoints(snapshot_dir_, "epoch_", kEpochCheckpointsKept);
  } else {
    VLOG_WARN(kStorageLogTarget, "\u26A0\uFE0F Epoch snapshot failed for slot {}: {}", current_slot, created.error());
  }
  VLOG_DEBUG(kStorageLogTarget, "Created snapshot for slot {}", current_slot);
  finish_maintenance_step(*snapshot_state, current_slot, 1);
  VLOG_INFO(kStorageLogTarget, "\u2705 Epoch snapshot completed in {}", maintenance_elapsed(start));
}

std::uint64_t DaridArozer::latest_block_slot() const {
  ColumnFamily cf = db->cf(BLOCKS_CF);
  if (!cf) return 0;
  auto value = db->get(cf, LATEST_BLOCK_KEY);
  if (!value || !value->has_value()) return 0;
  auto block = blockchain::decode_stored_block(**value);
  return block ? block->slot : 0;
}

runtime::Task<ChainStatus> try_ledger_optimization_cycle(std::shared_ptr<DaridArozer> ledger, std::uint64_t slot) {
  bool expected = false;
  if (!OPTIMIZATION_RUNNING.compare_exchange_strong(expected, true)) co_return ChainStatus{};
  struct ClearOnExit {
    ~ClearOnExit() { OPTIMIZATION_RUNNING.store(false); }
  } clear;
  co_return co_await ledger->ledger_optimization_cycle(slot);
}

runtime::Task<void> background_optimization_loop(std::shared_ptr<DaridArozer> ledger) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kOptimizationPeriod);
  VLOG_INFO(kStorageLogTarget, "Background ledger optimization task started");
  for (;;) {
    co_await interval.tick();
    auto read_slot = [ledger] { return ledger->latest_block_slot(); };
    const std::uint64_t slot = co_await runtime::run_blocking(std::move(read_slot));
    if (auto st = co_await ledger->ledger_optimization_cycle(slot); !st) {
      VLOG_ERROR(kStorageLogTarget, "Optimization cycle failed: {}", st.error().to_string());
    }
  }
}

}  // namespace velta::storage
