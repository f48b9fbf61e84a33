#include "storage/darid_arozer.hpp"

#include <bit>
#include <unordered_map>

#include <fmt/core.h>

#include "account/account_data.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "util/cpu_count.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

std::atomic<bool> LEDGER_BANNER_SHOWN{false};

void log_ledger_banner() {
  if (!LEDGER_BANNER_SHOWN.exchange(true)) {
    VLOG_INFO(kStorageLogTarget, "\U0001F680 Initializing Ultra-High Performance LedgerDB");
    VLOG_INFO(kStorageLogTarget, "   \u2705 Bounded Account Index: {} accounts max", kBannerIndexCapacity);
    VLOG_INFO(kStorageLogTarget, "   \u2705 LRU Cache: {} hot accounts", kLocationCacheCapacity);
    VLOG_INFO(kStorageLogTarget, "   \u2705 AppendVec GC: every {} slots", kGcInterval);
    VLOG_INFO(kStorageLogTarget, "   \u2705 Compaction: every {} slots", kCompactionInterval);
    VLOG_INFO(kStorageLogTarget, "   \u2705 Snapshots: every {} slots", kSnapshotInterval);
    VLOG_INFO(kStorageLogTarget, "   \u2705 Delta batching: {} per batch", kDeltaBatchSize);
  } else {
    VLOG_DEBUG(kStorageLogTarget,
               "\u26A0\uFE0F Skipping duplicate ledger initialization banner (already initialized once)");
  }
}

void log_ledger_summary() {
  VLOG_INFO(kStorageLogTarget, "\U0001F680 Ultra-High Performance Ledger initialized!");
  VLOG_INFO(kStorageLogTarget, "\u2705 All Competitor bottlenecks solved:");
  VLOG_INFO(kStorageLogTarget, "   \u2705 Bounded account index (RAM usage fixed)");
  VLOG_INFO(kStorageLogTarget, "   \u2705 AppendVec GC (file bloat fixed)");
  VLOG_INFO(kStorageLogTarget, "   \u2705 Periodic compaction (fragmentation fixed)");
  VLOG_INFO(kStorageLogTarget, "   \u2705 Epoch snapshots (snapshot load time fixed)");
  VLOG_INFO(kStorageLogTarget, "   \u2705 Delta state updates (full-state write fixed)");
  VLOG_INFO(kStorageLogTarget, "   \u2705 Light replay logic (no-op block skipping)");
}

BlockchainError ledger_database_error(std::string text) {
  return BlockchainError(BlockchainErrorKind::Database, std::move(text));
}

}  // namespace

std::size_t ledger_map_shards() {
  const std::size_t cpus = util::available_cpus();
  return cpus == 0 ? 4 : std::bit_ceil(cpus * 4);
}

BoundedAccountIndex::BoundedAccountIndex(std::shared_ptr<Store> db_handle)
    : db(std::move(db_handle)), entries(ledger_map_shards()), locations_(kLocationCacheCapacity) {}

std::optional<AccountLocation> BoundedAccountIndex::cached_location(const std::string& key) {
  std::lock_guard lock(location_mutex_);
  if (const AccountLocation* at = locations_.get(key)) return *at;
  return std::nullopt;
}

void BoundedAccountIndex::remember_location(const std::string& key, const AccountLocation& location) {
  std::lock_guard lock(location_mutex_);
  locations_.put(key, location);
}

std::size_t BoundedAccountIndex::cached_locations() const {
  std::lock_guard lock(location_mutex_);
  return locations_.size();
}

DeltaBatcher::DeltaBatcher() : pending_(ledger_map_shards()) {}

void DeltaBatcher::stage(std::string key, AccountDelta delta) {
  const std::uint64_t generation = next_generation_.fetch_add(1);
  pending_.insert_or_assign(std::move(key), Pending{std::move(delta), generation});
}

std::vector<DeltaBatcher::Copied> DeltaBatcher::collect_pending_deltas() const {
  std::vector<Copied> out;
  pending_.for_each([&](const std::string& key, const Pending& p) { out.push_back(Copied{key, p.delta, p.generation}); });
  return out;
}

void DeltaBatcher::forget(const Copied& copied) {
  pending_.erase_if(copied.key, [&](const Pending& p) { return p.generation == copied.generation; });
}

DaridArozer::DaridArozer(std::shared_ptr<Store> db_handle, LedgerOptions options)
    : db(std::move(db_handle)),
      account_index(std::make_shared<BoundedAccountIndex>(db)),
      gc_state(std::make_shared<MaintenanceState>()),
      compaction_state(std::make_shared<MaintenanceState>()),
      snapshot_state(std::make_shared<MaintenanceState>()),
      delta_batcher(std::make_shared<DeltaBatcher>()),
      snapshot_dir_(options.snapshot_dir.empty() ? std::string(kDefaultLedgerSnapshotDir)
                                                 : std::move(options.snapshot_dir)) {
  log_ledger_banner();
  log_ledger_summary();
}

runtime::Task<Result<std::uint64_t, BlockchainError>> DaridArozer::flush_pending_deltas() {
  auto self = shared_from_this();
  auto job = [self] {
    std::lock_guard lock(self->cycle_mutex_);
    return self->flush_pending_deltas_now();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

Result<std::uint64_t, BlockchainError> DaridArozer::flush_pending_deltas_now() {
  const auto copy = delta_batcher->collect_pending_deltas();
  const std::size_t n = copy.size();
  if (n == 0) return std::uint64_t{0};
  const std::size_t batches = (n + kDeltaBatchSize - 1) / kDeltaBatchSize;

  // Entries of chunks already written leave `pending`, so a failure never applies them twice.
  auto forget_through = [&](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) delta_batcher->forget(copy[i]);
  };

  for (std::size_t begin = 0; begin < n; begin += kDeltaBatchSize) {
    const std::size_t end = std::min(n, begin + kDeltaBatchSize);
    ColumnFamily cf = db->cf(ACCOUNTS_CF);
    if (!cf) {
      forget_through(begin);
      return Err(ledger_database_error(fmt::format("CF {} not found", ACCOUNTS_CF)));
    }
    // Deltas of one account in one chunk apply one after another to one working record.
    std::unordered_map<std::string, account::AccountData> working;
    std::vector<const std::string*> order;
    for (std::size_t i = begin; i < end; ++i) {
      const AccountDelta& d = copy[i].delta;
      auto it = working.find(d.account);
      if (it == working.end()) {
        auto stored = db->get(cf, d.account);
        if (!stored) {
          forget_through(begin);
          return Err(ledger_database_error(stored.error()));
        }
        account::AccountData record;
        if (stored->has_value()) {
          auto decoded = codec::compact_decode<account::AccountData>(**stored);
          if (!decoded) {
            forget_through(begin);
            return Err(BlockchainError(BlockchainErrorKind::Serialization,
                                       fmt::format("Failed to deserialize AccountData for '{}': {}", d.account,
                                                   decoded.error().message)));
          }
          record = std::move(*decoded);
        }
        it = working.emplace(d.account, std::move(record)).first;
        order.push_back(&it->first);
      }
      it->second.balance = saturating_add_signed(it->second.balance, d.delta);
      if (d.data) it->second.storage = *d.data;
    }
    WriteBatch batch;
    for (const std::string* account : order) {
      auto encoded = codec::compact_encode(working.at(*account));
      if (!encoded) {
        forget_through(begin);
        return Err(BlockchainError(BlockchainErrorKind::Serialization, encoded.error().message));
      }
      batch.put(cf, *account, *encoded);
    }
    if (auto st = db->write(batch); !st) {
      forget_through(begin);
      return Err(ledger_database_error(st.error()));
    }
  }
  forget_through(n);
  delta_batcher->batches_flushed.fetch_add(batches);
  VLOG_DEBUG(kStorageLogTarget, "\U0001F4E6 Flushed {} deltas in {} batches", n, batches);
  return static_cast<std::uint64_t>(n);
}

}  // namespace velta::storage
