#include "storage/durable_write.hpp"

#include <rocksdb/options.h>

#include "util/env.hpp"

namespace velta::storage {

bool durable_write_sync() {
  if (util::env_flag_truthy("VELTA_ROCKSDB_FORCE_SYNC")) return true;
  if (util::low_resource_profile_enabled()) return false;
  return !util::env_flag_truthy("VELTA_ROCKSDB_RELAXED_SYNC");
}

rocksdb::WriteOptions durable_write_options() {
  rocksdb::WriteOptions options;
  options.sync = durable_write_sync();
  return options;
}

}  // namespace velta::storage
