#pragma once
// Write options for writes that must survive a crash (finality records, tower, self-votes,
// commit recovery). The write-ahead log is synced before such a write returns unless the
// operator relaxed it or the node runs the low-resource profile; VELTA_ROCKSDB_FORCE_SYNC
// forces the sync even then. The environment is read at every call.
//
// Callers of durable_write_options() include <rocksdb/options.h> themselves.

namespace rocksdb {
struct WriteOptions;
}

namespace velta::storage {

// The sync decision:
//   VELTA_ROCKSDB_FORCE_SYNC truthy        -> true
//   else low-resource profile               -> false
//   else VELTA_ROCKSDB_RELAXED_SYNC truthy  -> false
//   else                                    -> true
// ("truthy" is util::env_flag_enabled: trimmed "1", or "true" / "yes" in any case.)
bool durable_write_sync();

// Default RocksDB write options with only `sync` set to durable_write_sync().
rocksdb::WriteOptions durable_write_options();

}  // namespace velta::storage
