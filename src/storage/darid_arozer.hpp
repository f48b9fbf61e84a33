#pragma once
// The Darid-Arozer: the node's block ledger over the ledger database, with its bounded
// account index, the state of its maintenance steps and the buffer of pending account
// deltas.
//
// Ledger database records used here:
//   blocks             8-byte big-endian index -> compact Block; "latest_block" -> the same
//                      bytes as the block stored last
//   appendvec_offsets  "slot_{slot}_{key}" -> u64 LE offset, u32 LE length, (rest unread)
//   accounts           account key -> AccountData (written by the pending-delta flush)
//
// The maintenance cycle runs one at a time per ledger (periodic and guarded runs alike);
// its database work and every block operation run on the blocking pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/chain_status.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/lru_map.hpp"
#include "util/sharded_map.hpp"
#include "util/u128.hpp"

namespace velta::storage {

// Limits of the maintenance cycle, in units of its slot argument unless noted.
inline constexpr std::uint64_t kMinCycleDistance = 10;
inline constexpr std::uint64_t kRetentionWindow = 172'800;
inline constexpr std::uint64_t kGcInterval = 1'000;
inline constexpr std::uint64_t kCompactionInterval = 1'000;
inline constexpr std::uint64_t kSnapshotInterval = 172'800;
inline constexpr std::uint64_t kGcBytesPerRecord = 100;
inline constexpr std::chrono::seconds kOptimizationPeriod{10};
inline constexpr std::size_t kDeltaBatchSize = 5'000;
inline constexpr std::size_t kLocationCacheCapacity = 1'000'000;
inline constexpr std::size_t kEpochCheckpointsKept = 5;
// Printed in the start-up banner only.
inline constexpr std::uint64_t kBannerIndexCapacity = 10'000'000;

// Where the epoch checkpoints go when the ledger is given no directory.
inline constexpr std::string_view kDefaultLedgerSnapshotDir = "data/snapshots";

struct AccountIndexEntry {
  std::uint64_t slot = 0;
  bool alive = false;
};

// Where an account's record lies in a slot's account file.
struct AccountLocation {
  std::uint64_t slot = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct MaintenanceState {
  std::atomic<std::uint64_t> last_slot{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> running{false};
};

// Default shard count of the ledger's concurrent maps: 4 x CPUs, rounded up to a power of 2.
std::size_t ledger_map_shards();

class BoundedAccountIndex {
 public:
  explicit BoundedAccountIndex(std::shared_ptr<Store> db);
  BoundedAccountIndex(const BoundedAccountIndex&) = delete;
  BoundedAccountIndex& operator=(const BoundedAccountIndex&) = delete;

  // The cached location (made most recently used), or nothing.
  std::optional<AccountLocation> cached_location(const std::string& key);
  void remember_location(const std::string& key, const AccountLocation& location);
  std::size_t cached_locations() const;

  const std::shared_ptr<Store> db;
  util::ShardedMap<std::string, AccountIndexEntry> entries;
  std::atomic<std::uint64_t> location_hits{0};
  std::atomic<std::uint64_t> location_fallbacks{0};

 private:
  mutable std::mutex location_mutex_;
  util::LruMap<std::string, AccountLocation> locations_;
};

// A signed balance change of one account of the ledger's accounts family; `data`, when
// present, replaces the record's storage.
struct AccountDelta {
  i128 delta = 0;
  std::string account;
  std::optional<Bytes> data;

  bool operator==(const AccountDelta&) const = default;
};

class DeltaBatcher {
 public:
  struct Pending {
    AccountDelta delta;
    std::uint64_t generation = 0;  // tells a replaced entry from the one a flush copied
  };
  struct Copied {
    std::string key;
    AccountDelta delta;
    std::uint64_t generation = 0;
  };

  DeltaBatcher();

  // Inserts or replaces the entry under `key`.
  void stage(std::string key, AccountDelta delta);
  // A copy of every pending entry, shard by shard.
  std::vector<Copied> collect_pending_deltas() const;
  // Removes the entry when it is still the one that was copied.
  void forget(const Copied& copied);
  std::size_t pending_count() const { return pending_.size(); }

  std::atomic<std::uint64_t> batches_flushed{0};

 private:
  util::ShardedMap<std::string, Pending> pending_;
  std::atomic<std::uint64_t> next_generation_{1};
};

struct LedgerOptions {
  // Base directory of the epoch checkpoints; empty: kDefaultLedgerSnapshotDir.
  std::string snapshot_dir;
};

class DaridArozer : public std::enable_shared_from_this<DaridArozer> {
 public:
  // Builds the ledger over `db` and logs its banner (the long form once per process).
  explicit DaridArozer(std::shared_ptr<Store> db, LedgerOptions options = {});
  DaridArozer(const DaridArozer&) = delete;
  DaridArozer& operator=(const DaridArozer&) = delete;

  const std::shared_ptr<Store> db;
  const std::shared_ptr<BoundedAccountIndex> account_index;
  const std::shared_ptr<MaintenanceState> gc_state;
  const std::shared_ptr<MaintenanceState> compaction_state;
  const std::shared_ptr<MaintenanceState> snapshot_state;
  const std::shared_ptr<DeltaBatcher> delta_batcher;
  std::atomic<std::uint64_t> blocks_stored{0};
  std::atomic<std::uint64_t> last_opt{0};
  std::atomic<std::uint64_t> optimization_cycles{0};

  const std::string& snapshot_dir() const { return snapshot_dir_; }

  // ---- Maintenance (the ledger must be held by a shared_ptr) ----
  // One cycle for `current_slot`: index clean-up, offset-record GC, compaction, epoch
  // checkpoint and pending-delta flush, each when due.
  runtime::Task<ChainStatus> ledger_optimization_cycle(std::uint64_t current_slot);
  // The same on the calling thread.
  ChainStatus run_optimization_cycle(std::uint64_t current_slot);
  // Applies the pending deltas to the accounts family; the number applied.
  runtime::Task<Result<std::uint64_t, blockchain::BlockchainError>> flush_pending_deltas();
  Result<std::uint64_t, blockchain::BlockchainError> flush_pending_deltas_now();
  // Slot of the block under "latest_block"; 0 when there is none or it does not decode.
  std::uint64_t latest_block_slot() const;

  // ---- Block store ----
  runtime::Task<Result<blockchain::Block, blockchain::BlockchainError>> get_ledger_block(std::uint64_t index);
  // Runs the guarded maintenance cycle for the block's slot first; its failure is returned
  // and nothing is written.
  runtime::Task<ChainStatus> store_ledger_block(const blockchain::Block& block);
  // Non-stub blocks with start_slot <= slot < end_slot, walking by index and stopping at
  // the first block at or past end_slot or at `limit`; sorted by slot (stable).
  runtime::Task<std::vector<blockchain::Block>> get_ledger_blocks_in_slot_range(std::uint64_t start_slot,
                                                                               std::uint64_t end_slot,
                                                                               std::size_t limit);
  Result<blockchain::Block, blockchain::BlockchainError> read_ledger_block(std::uint64_t index) const;
  ChainStatus write_ledger_block(const blockchain::Block& block);
  // Both keys of an encoded block in one batch.
  ChainStatus write_block_bytes(std::uint64_t index, const Bytes& encoded);
  std::vector<blockchain::Block> read_blocks_in_slot_range(std::uint64_t start_slot, std::uint64_t end_slot,
                                                           std::size_t limit) const;

 private:
  ChainStatus run_cycle_locked(std::uint64_t current_slot);
  void cleanup_dead_accounts(std::uint64_t current_slot);
  ChainStatus gc_appendvec_offsets(std::uint64_t current_slot);
  void compact_ledger_db(std::uint64_t current_slot);
  void create_epoch_snapshot(std::uint64_t current_slot);

  std::string snapshot_dir_;
  std::mutex cycle_mutex_;  // one cycle at a time, whoever runs it
};

// Process-wide: set while a guarded cycle runs.
inline std::atomic<bool> OPTIMIZATION_RUNNING{false};

// Runs the cycle unless a guarded one is running already (then success at once). The flag
// is cleared on every way out, cancellation included.
runtime::Task<ChainStatus> try_ledger_optimization_cycle(std::shared_ptr<DaridArozer> ledger, std::uint64_t slot);

// The maintenance task: a cycle every 10 seconds (the first at once) for the slot of the
// ledger's latest block; failures are logged. Runs until cancelled.
runtime::Task<void> background_optimization_loop(std::shared_ptr<DaridArozer> ledger);

}  // namespace velta::storage
