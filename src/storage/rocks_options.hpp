#pragma once
// The one RocksDB option profile of the node's databases (main, ledger, proof of history).
// Callers include <rocksdb/options.h> themselves.

#include <cstddef>

namespace rocksdb {
struct Options;
}

namespace velta::storage {

// Memtables of one database, all its families together: past this, the oldest memtable is
// flushed, so memory does not grow with the number of families (each may hold 64 MiB).
inline constexpr std::size_t kDatabaseWriteBufferBytes = std::size_t{64} << 20;
// Block cache of uncompressed table blocks, one for every database of the process (without
// it each family keeps a cache of its own).
inline constexpr std::size_t kBlockCacheBytes = std::size_t{64} << 20;

// Sets on every options object: no mmap reads or writes, no concurrent memtable writes,
// no adaptive yield of the write thread, ordered writes, a 1 MiB arena block, the memory
// bounds above; and, when util::is_low_resource_db() holds (checked at each call), one
// background job.
void apply_low_resource_options(rocksdb::Options& options);

// RocksDB's default options with apply_low_resource_options applied.
rocksdb::Options new_db_options();

}  // namespace velta::storage
