#include "blockchain/store/buffered_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "account/account_caches.hpp"
#include "account/replacement_gate.hpp"
#include "blockchain/block_structure.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/store/address_indexer.hpp"
#include "blockchain/store/store_helpers.hpp"
#include "blockchain/store/store_side_updates.hpp"
#include "blockchain/stored_block.hpp"
#include "contract/storage/contract_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/checkpoint.hpp"
#include "storage/commit_batch.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::blockchain {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBufferedTarget = kChainLogTarget;
// Marks a write-ahead-log flush failure among the direct write's errors.
const std::string kBufferedWalTag = "wal-flush:";

struct BufferedCandidate {
  Block block;
  std::string key;
};

struct BufferedScan {
  std::vector<BufferedCandidate> blocks;
  std::vector<std::string> undecodable_keys;
  std::string example;
};

struct BufferedRun {
  std::deque<std::string> queue;
  int processed = 0;
  // Whether this run's task holds BUFFERED_RUN_ACTIVE (and so may hand it to its retry).
  bool* owns_claim = nullptr;
};

struct BufferedLevel {
  storage::WriteBatch batch;
  std::vector<InFlightEntry> in_flight;
  std::vector<std::string> keys_to_delete;
  std::vector<std::string> committed_hashes;
  std::vector<contract::Contract> contracts;
};

// Deferred: left for a later run (its buffered entry stays).
enum class BufferedStep { Skipped, Inserted, Deferred };

// Clears the run flag when the owning task ends, unless the run handed it to its retry.
struct BufferedClaimRelease {
  bool owns = true;
  ~BufferedClaimRelease() {
    if (owns) BUFFERED_RUN_ACTIVE.store(false);
  }
};

std::string_view buffered_prefix(std::string_view text) { return text.substr(0, 8); }

// The key as text, each invalid UTF-8 byte shown as U+FFFD.
std::string buffered_key_text(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      out.push_back(key[i++]);
    } else if (std::size_t n = util::utf8_sequence_length(key, i); n > 0) {
      out.append(key.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

Result<BufferedScan> scan_buffered_blocks(const storage::Store& db, const std::string& prev_hash) {
  storage::ColumnFamily cf = db.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) return Err(std::string("[ProcessBuffered] Missing buffered_blocks CF"));
  BufferedScan scan;
  auto cursor = db.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    std::string key(cursor.key_text());
    // A proposal's backup is finalized through the vote quorum, never applied for its parent.
    if (key.starts_with(storage::PROPOSAL_BACKUP_PREFIX)) continue;
    auto decoded = decode_stored_block(cursor.value());
    if (!decoded) {
      const std::string shown = buffered_key_text(key);
      if (scan.undecodable_keys.empty()) scan.example = fmt::format("key={} err={}", shown, decoded.error().message);
      VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Purging undecodable buffered_blocks entry (key: {}): {}", shown,
                 decoded.error().message);
      scan.undecodable_keys.push_back(std::move(key));
      continue;
    }
    if (decoded->previous_hash == prev_hash) scan.blocks.push_back(BufferedCandidate{std::move(*decoded), std::move(key)});
  }
  if (auto st = cursor.status(); !st) {
    return Err(fmt::format("[ProcessBuffered] DB error iterating buffered_blocks: {}", st.error()));
  }
  return scan;
}

runtime::Task<void> refresh_buffered_account_caches(const AccountDeltaMap& updates,
                                                    const std::vector<std::string>& evm_touched) {
  for (const auto& [key, data] : updates) {
    if (std::find(evm_touched.begin(), evm_touched.end(), key) != evm_touched.end()) continue;
    auto storing = account::store_account_value(key, data);
    co_await std::move(storing);
  }
  if (evm_touched.empty()) co_return;
  auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
  for (const auto& key : evm_touched) {
    cache->remove(key);
    account::ACCOUNTS().remove(key);
  }
}

// Applies, inserts and records one block of the level; an error ends the run.
runtime::Task<Result<BufferedStep>> process_buffered_block(const BlockStoreServices& services, const Block& block,
                                                           BufferedLevel& level, BufferedRun& run) {
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Processing block #{} (Hash: {})", block.index, block.hash);
  if (ACCOUNTS_COMMITTED_BLOCKS().contains(block.hash)) {
    VLOG_INFO(kBufferedTarget,
              "[ProcessBuffered] Block #{} hash {}… already in ACCOUNTS_COMMITTED_BLOCKS (committed by "
              "store_and_process_block path). Skipping re-apply.",
              block.index, buffered_prefix(block.hash));
    co_return BufferedStep::Skipped;
  }
  auto claim = InFlightEntry::claim(block.hash);
  if (!claim) {
    VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Block #{} hash {}… is being applied concurrently. Skipping.",
              block.index, buffered_prefix(block.hash));
    co_return BufferedStep::Skipped;
  }
  level.in_flight.push_back(std::move(*claim));
  // A buffered block came from the network: it passes the same structural checks as any other.
  if (auto valid = validate_block_structure(block); !valid) {
    VLOG_ERROR(kBufferedTarget, "[ProcessBuffered] Block #{} refused by structural validation - skipping: {}",
               block.index, valid.error());
    co_return BufferedStep::Skipped;
  }
  std::optional<Block> parent;
  {
    auto chain = co_await services.chain->read();
    for (auto it = chain->chain.rbegin(); it != chain->chain.rend(); ++it) {
      if (it->hash == block.previous_hash) {
        parent = *it;
        break;
      }
    }
  }
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Applying transactions via canonical apply_block for block #{}",
            block.index);
  BlockExecutionOptions options;
  options.parent = parent ? &*parent : nullptr;
  options.check_db_replay = true;
  auto applied = co_await apply_block(block, options, services.execution);
  if (!applied) {
    VLOG_ERROR(kBufferedTarget, "[ProcessBuffered] Execution failed for block {}: {}", block.index,
               applied.error().to_string());
    co_return Err(fmt::format("Failed to execute transactions canonically for block {}: {}", block.index,
                              applied.error().to_string()));
  }
  const BlockApplyResult& result = *applied;
  if (!result.staking_ops.empty()) {
    co_return Err(fmt::format(
        "buffered block {} refused before persistence: {} staking operation(s) are outside the atomic canonical block "
        "batch",
        block.index, result.staking_ops.size()));
  }
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Canonical apply_block success. {} accounts updated. Fees: {}",
            result.accounts.size(), velta::u128_to_string(result.total_fees));
  auto record = verify_apply_result_state_root(block, result);
  Result<Bytes> delta = record ? serialize_state_delta(*record) : Result<Bytes>(Err(record.error()));
  if (!delta) co_return Err(fmt::format("buffered block {} authenticated state delta failed: {}", block.index, delta.error()));
  auto durable = encode_block_record(block);
  if (!durable) {
    co_return Err(fmt::format("[ProcessBuffered] Serialization failed for block {}: {}", block.index,
                              durable.error().message));
  }
  const auto evm_touched = evm_touched_addresses(result.evm_changes);

  // The block's writes go in under a save point: a block the chain does not take leaves none.
  storage::BlockCommitInput input;
  input.db = services.database->db_handle();
  input.account_updates = result.accounts;
  input.kv_updates = result.kv_updates;
  input.contract_records = result.contract_deployments;
  input.block_hash = block.hash;
  input.evm_writes = result.evm_changes;
  input.evm_logs = result.evm_logs;
  input.state_delta = std::move(*delta);
  input.index = block.index;
  input.slot = block.slot;
  input.committed_hash = block.hash;
  input.confirmed_transactions = block.transactions;
  input.durable_block = std::move(*durable);
  level.batch.set_save_point();
  if (auto st = storage::append_block_commit_writes(input, level.batch); !st) {
    level.batch.rollback_to_save_point();
    co_return Err(std::move(st).error());
  }
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Added block #{} to main DB batch for BLOCKS_CF.", block.index);

  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Acquiring blockchain lock...");
  auto chain = co_await services.chain->try_write_for(10s);
  if (!chain) {
    VLOG_WARN(kBufferedTarget, "[ProcessBuffered] Write lock timeout (10s) for block #{} - skipping", block.index);
    level.batch.rollback_to_save_point();
    co_return BufferedStep::Deferred;
  }
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Acquired blockchain lock");
  if (!add_block_to_chain(*chain, block)) {
    VLOG_ERROR(kBufferedTarget, "[ProcessBuffered] Block #{} rejected by chain validation - skipping", block.index);
    VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Releasing blockchain lock");
    level.batch.rollback_to_save_point();
    co_return BufferedStep::Skipped;
  }
  level.batch.pop_save_point();
  Blockchain& state = **chain;
  for (const auto& hash : result.executed_tx_hashes) APPLIED_TX_HASHES().try_insert(hash, true);
  for (const auto& [address, data] : result.accounts) state.balances[address] = data.balance;
  if (result.burned_fees > 0 && BURN_COUNTED_BLOCKS().try_insert(block.hash, true)) {
    state.burned_supply += result.burned_fees;
    state.total_supply = state.total_supply > result.burned_fees ? state.total_supply - result.burned_fees : 0;
    save_burned_supply(*services.database, state.burned_supply);
  }
  if (block.slot > state.current_slot) state.current_slot = block.slot;
  state.index_block_hash(block.hash, block.index);
  state.latest_block_hash = block.hash;
  state.processed_transactions += block.transactions.size();
  VLOG_INFO(kBufferedTarget,
            "[ProcessBuffered] Updated in-memory blockchain state for block #{}. New height: {}. Current Slot: {}",
            block.index, state.chain.size(), state.current_slot);
  publish_chain_summary(*chain);
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Releasing blockchain lock");
  chain.reset();

  level.committed_hashes.push_back(block.hash);
  level.contracts.insert(level.contracts.end(), result.contract_deployments.begin(), result.contract_deployments.end());
  if (services.indexer) {
    index_block(*services.indexer, indexed_block_entry(block, block.index));
    write_address_index_keys(*services.indexer, indexed_block_transactions(block, block.index));
  }
  if (!block.transactions.empty() && services.fabric) {
    if (std::size_t removed = purge_fabric_transactions(*services.fabric, block_tx_keys(block)); removed > 0) {
      VLOG_INFO(kBufferedTarget, "[FABRIC-PURGE-BUFFERED] Removed {} TXs from fabric after buffered block {} apply",
                removed, block.index);
    }
  }
  co_await refresh_buffered_account_caches(result.accounts, evm_touched);
  run.queue.push_back(block.hash);
  ++run.processed;
  co_return BufferedStep::Inserted;
}

runtime::Task<Status> commit_buffered_level(const BlockStoreServices& services, storage::WriteBatch batch) {
  const std::size_t n = batch.count();
  if (services.db_writer != nullptr && services.db_writer->valid()) {
    auto [ack, receiver] = storage::make_write_ack();
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
    if (auto sent = co_await services.db_writer->send_async(command); !sent) {
      co_return Err(std::string("[ProcessBuffered] DB writer send failed: channel closed"));
    }
    const auto outcome = co_await receiver.wait_async();
    if (outcome.status == storage::AckStatus::Failed) co_return Err(outcome.error);
    if (!outcome.written()) co_return Err("[ProcessBuffered] DB writer acknowledgement dropped");
    co_return Status{};
  }
  auto db = services.database->db_handle();
  // Jobs and arguments are bound before each await (GCC 12 destroys temporaries in one twice).
  auto job = [db, batch = std::move(batch)]() mutable -> Status {
    if (auto st = db->write(batch); !st) return st;
    if (auto flushed = storage::flush_wal_with_sync_policy(*db); !flushed) return Err(kBufferedWalTag + flushed.error());
    return Status{};
  };
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) {
    if (written.error().starts_with(kBufferedWalTag)) {
      co_return Err("[ProcessBuffered] WAL flush failed: " + written.error().substr(kBufferedWalTag.size()));
    }
    VLOG_ERROR(kBufferedTarget, "[ProcessBuffered] CRITICAL: DB write failed for main_db_batch ({} operations): {}", n,
               written.error());
    co_return Err(fmt::format("[ProcessBuffered] DB write failed for main_db_batch: {}", written.error()));
  }
  co_return Status{};
}

runtime::Task<Status> run_buffered_level(const BlockStoreServices& services, const std::string& hash, BufferedRun& run) {
  if (!services.database) co_return Err(std::string("[ProcessBuffered] Missing buffered_blocks CF"));
  VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Searching for blocks with previous_hash: {}", hash);
  auto db = services.database->db_handle();
  auto scan_job = [db, hash] { return scan_buffered_blocks(*db, hash); };
  auto scanned = co_await runtime::run_blocking(std::move(scan_job));
  if (!scanned) co_return Err(std::move(scanned).error());
  BufferedScan& scan = *scanned;
  if (!scan.undecodable_keys.empty()) {
    VLOG_WARN(kBufferedTarget,
              "[ProcessBuffered] Purged {} undecodable buffered_blocks entries from RocksDB (example: {}). These were "
              "pre-fork / partial-write leftovers and are harmless.",
              scan.undecodable_keys.size(), scan.example);
  }
  VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Found {} blocks matching prev_hash {}", scan.blocks.size(), hash);
  if (scan.blocks.empty()) {
    VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] No more blocks found for prev_hash {}. Ending current iteration.", hash);
    if (run.queue.empty()) VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Buffer processing queue is empty.");
    co_return Status{};
  }
  std::stable_sort(scan.blocks.begin(), scan.blocks.end(),
                   [](const BufferedCandidate& a, const BufferedCandidate& b) { return a.block.index < b.block.index; });
  auto gate = co_await account::account_replacement_read_permit();
  if (!gate) co_return Err(std::string(kCanonicalCommitsDisabledError));
  BufferedLevel level;
  for (const auto& candidate : scan.blocks) {
    auto step = co_await process_buffered_block(services, candidate.block, level, run);
    if (!step) co_return Err(std::move(step).error());
    if (*step != BufferedStep::Deferred) level.keys_to_delete.push_back(candidate.key);
  }
  storage::ColumnFamily cf = db->cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) co_return Err(std::string("[ProcessBuffered] Missing buffered_blocks CF for deletion"));
  for (const auto& key : level.keys_to_delete) level.batch.del(cf, key);
  for (const auto& key : scan.undecodable_keys) level.batch.del(cf, key);
  if (level.batch.empty()) {
    VLOG_INFO(kBufferedTarget, "[ProcessBuffered] main_db_batch was empty. No RocksDB write performed for this iteration.");
    co_return Status{};
  }
  const std::size_t n = level.batch.count();
  auto committing = commit_buffered_level(services, std::move(level.batch));
  if (auto committed = co_await std::move(committing); !committed) co_return committed;
  for (const auto& hash_committed : level.committed_hashes) ACCOUNTS_COMMITTED_BLOCKS().try_insert(hash_committed, true);
  VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Successfully committed main_db_batch ({} operations) to RocksDB.", n);
  if (services.contracts) {
    for (const auto& contract : level.contracts) co_await contract::store_contract(*services.contracts, contract);
  }
  co_return Status{};
}

runtime::Task<Status> run_buffered_blocks(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash,
                                          bool* owns_claim) {
  BufferedRun run;
  run.owns_claim = owns_claim;
  run.queue.push_back(prev_hash);
  VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Starting to process buffered blocks, initial prev_hash: {}", prev_hash);
  while (!run.queue.empty()) {
    std::string hash = std::move(run.queue.front());
    run.queue.pop_front();
    if (run.processed >= kBufferedBlocksPerRun) {
      VLOG_INFO(kBufferedTarget, "[ProcessBuffered] Processed {} blocks in this run, scheduling retry for blocks after {}",
                run.processed, hash);
      // The ending run gives its claim up just before asking for the retry.
      if (run.owns_claim != nullptr && *run.owns_claim) {
        *run.owns_claim = false;
        BUFFERED_RUN_ACTIVE.store(false);
      }
      retry_process_buffered(services, hash);
      break;
    }
    if (auto level = co_await run_buffered_level(*services, hash, run); !level) co_return level;
  }
  VLOG_DEBUG(kBufferedTarget, "[ProcessBuffered] Finished processing buffered blocks for this run. Total processed: {}",
            run.processed);
  co_return Status{};
}

runtime::Task<void> buffered_run_task(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash,
                                      runtime::Duration delay, std::string_view failure_prefix) {
  BufferedClaimRelease release;
  if (delay > runtime::Duration::zero()) co_await runtime::sleep(delay);
  auto running = run_buffered_blocks(std::move(services), std::move(prev_hash), &release.owns);
  auto result = co_await std::move(running);
  if (release.owns) {
    release.owns = false;
    BUFFERED_RUN_ACTIVE.store(false);
  }
  if (!result) VLOG_WARN(kBufferedTarget, "{}{}", failure_prefix, result.error());
}

void start_buffered_task(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash,
                         runtime::Duration delay, std::string_view failure_prefix) {
  runtime::TaskGroup* tasks = services->tasks;
  if (tasks == nullptr || !tasks->try_spawn(buffered_run_task(std::move(services), std::move(prev_hash), delay,
                                                              failure_prefix))) {
    BUFFERED_RUN_ACTIVE.store(false);
  }
}

}  // namespace

runtime::Task<Status> process_buffered_blocks(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash) {
  auto running = run_buffered_blocks(std::move(services), std::move(prev_hash), nullptr);
  co_return co_await std::move(running);
}

void spawn_buffered_run(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash) {
  start_buffered_task(std::move(services), std::move(prev_hash), runtime::Duration::zero(),
                      "[ProcessBuffered] Background task failed: ");
}

void retry_process_buffered(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash) {
  if (BUFFERED_RUN_ACTIVE.exchange(true)) {
    VLOG_DEBUG(kBufferedTarget,
               "[ProcessBuffered] Skipping retry spawn -- another process_buffered_blocks task is already active");
    return;
  }
  const runtime::Duration delay = services->retry_delay;
  start_buffered_task(std::move(services), std::move(prev_hash), delay, "Retry failed: ");
}

}  // namespace velta::blockchain
