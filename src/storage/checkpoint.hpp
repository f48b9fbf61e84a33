#pragma once
// RocksDB checkpoints of a whole database and the write-ahead-log flush under the node's
// sync policy. Both block: run them on the blocking pool from async code.
#include <string>
#include <string_view>

#include "storage/store.hpp"
#include "util/result.hpp"

namespace velta::storage {

// Checkpoints `db` into "{base_dir}/{name}_{UTC %Y%m%d%H%M%S}" (memtables flushed first),
// creating the base directory and replacing whatever stands at the target. Returns the
// target. Errors are the failing step: "creating parent dir {}: {}", "removing existing
// {}: {}", "initialising RocksDB Checkpoint: {}", "creating checkpoint in {}: {}".
Result<std::string> create_checkpoint(Store& db, const std::string& base_dir, std::string_view name);

// The same, made whole before it gets its name: every family flushed, the checkpoint written
// into "{base_dir}/{prefix}_{stamp}_tmp" (a stale one removed first) and renamed into place;
// the target must not exist. Nothing is logged. Errors: "Failed to create parent dirs for
// temp_dir: {}", "... for final_dir: {}", "Failed to flush DB before checkpoint: {}",
// "Failed to remove stale temp dir: {}", "Failed to create RocksDB Checkpoint object: {}",
// "Failed to create checkpoint: {}", "Failed to rename temp checkpoint dir: {}" (the last two
// remove the temporary directory).
Result<std::string> create_checkpoint_atomic(Store& db, const std::string& base_dir, std::string_view prefix);

// Whether `name` is a directory name the node's checkpoints and backups use there:
// "checkpoint_..." or "backup_snapshot_...", their "_tmp" leftovers included.
bool is_node_checkpoint_dir_name(std::string_view name);

// Keeps the `keep` most recently modified subdirectories of `dir` whose names pass
// is_node_checkpoint_dir_name and removes the older ones with their contents (failures
// ignored; an unreadable time counts as oldest). Other entries are never touched. Returns
// the number removed.
std::size_t prune_checkpoint_dirs(const std::string& dir, std::size_t keep);
// After a backup: the newest five.
inline std::size_t prune_old_backups(const std::string& dir) { return prune_checkpoint_dirs(dir, 5); }
// The two passes after a periodic checkpoint: the newest five, then the newest three.
inline std::size_t prune_old_checkpoints(const std::string& dir) { return prune_checkpoint_dirs(dir, 5); }
inline std::size_t prune_old_snapshot_dirs(const std::string& dir) { return prune_checkpoint_dirs(dir, 3); }

// Removes the oldest directories of `base_dir` named "{prefix}{slot}_{time}" until `keep`
// remain (ordered by slot, then time); others are left alone. Returns the number removed.
std::size_t prune_checkpoints(const std::string& base_dir, std::string_view prefix, std::size_t keep);

// Flushes the write-ahead log, synced as util::wal_sync_enabled() says at this call.
Status flush_wal_with_sync_policy(Store& db);

}  // namespace velta::storage
