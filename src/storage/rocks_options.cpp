#include "storage/rocks_options.hpp"

#include <memory>

#include <rocksdb/cache.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include "util/env.hpp"

namespace velta::storage {
namespace {

// Every table of every database reads through this factory and its one cache.
const std::shared_ptr<rocksdb::TableFactory>& shared_table_factory() {
  static const std::shared_ptr<rocksdb::TableFactory> factory = [] {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(kBlockCacheBytes);
    return std::shared_ptr<rocksdb::TableFactory>(rocksdb::NewBlockBasedTableFactory(table));
  }();
  return factory;
}

}  // namespace

void apply_low_resource_options(rocksdb::Options& options) {
  options.allow_mmap_reads = false;
  options.allow_mmap_writes = false;
  options.allow_concurrent_memtable_write = false;
  options.enable_write_thread_adaptive_yield = false;
  options.unordered_write = false;
  options.arena_block_size = 1 << 20;
  options.db_write_buffer_size = kDatabaseWriteBufferBytes;
  options.table_factory = shared_table_factory();
  if (util::is_low_resource_db()) options.max_background_jobs = 1;
}

rocksdb::Options new_db_options() {
  rocksdb::Options options;
  apply_low_resource_options(options);
  return options;
}

}  // namespace velta::storage
