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

// Removes the oldest directories of `base_dir` named "{prefix}{slot}_{time}" until `keep`
// remain (ordered by slot, then time); others are left alone. Returns the number removed.
std::size_t prune_checkpoints(const std::string& base_dir, std::string_view prefix, std::size_t keep);

// Flushes the write-ahead log, synced as util::wal_sync_enabled() says at this call.
Status flush_wal_with_sync_policy(Store& db);

}  // namespace velta::storage
