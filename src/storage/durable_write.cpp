#include "storage/durable_write.hpp"

#include <rocksdb/options.h>

#include "util/env.hpp"

namespace velta::storage {

bool durable_write_sync() { return util::wal_sync_enabled(); }

rocksdb::WriteOptions durable_write_options() {
  rocksdb::WriteOptions options;
  options.sync = durable_write_sync();
  return options;
}

}  // namespace velta::storage
