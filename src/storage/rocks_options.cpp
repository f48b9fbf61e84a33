#include "storage/rocks_options.hpp"

#include <rocksdb/options.h>

#include "util/env.hpp"

namespace velta::storage {

void apply_low_resource_options(rocksdb::Options& options) {
  options.allow_mmap_reads = false;
  options.allow_mmap_writes = false;
  options.allow_concurrent_memtable_write = false;
  options.enable_write_thread_adaptive_yield = false;
  options.unordered_write = false;
  options.arena_block_size = 1 << 20;
  if (util::is_low_resource_db()) options.max_background_jobs = 1;
}

rocksdb::Options new_db_options() {
  rocksdb::Options options;
  apply_low_resource_options(options);
  return options;
}

}  // namespace velta::storage
