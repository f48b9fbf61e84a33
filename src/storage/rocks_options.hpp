#pragma once
// The one RocksDB option profile of the node's databases (main, ledger, proof of history).
// Callers include <rocksdb/options.h> themselves.

namespace rocksdb {
struct Options;
}

namespace velta::storage {

// Sets on every options object: no mmap reads or writes, no concurrent memtable writes,
// no adaptive yield of the write thread, ordered writes, a 1 MiB arena block; and, when
// util::is_low_resource_db() holds (checked at each call), one background job.
void apply_low_resource_options(rocksdb::Options& options);

// RocksDB's default options with apply_low_resource_options applied.
rocksdb::Options new_db_options();

}  // namespace velta::storage
