#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <rocksdb/options.h>

#include "storage/durable_write.hpp"
#include "util/scoped_env.hpp"

namespace velta::storage {
namespace {

using test::ScopedEnv;
const std::optional<std::string> kUnset = std::nullopt;

struct Row {
  std::optional<std::string> force, low, low_db, node_type, relaxed;
  bool sync;
};

TEST(DurableWrite, SyncDecisionTable) {
  const Row rows[] = {
      {kUnset, kUnset, kUnset, kUnset, kUnset, true},          // nothing set: durable
      {kUnset, kUnset, kUnset, " RPC ", kUnset, false},        // rpc node: low-resource profile
      {"1", kUnset, kUnset, " RPC ", kUnset, true},            // forced even then
      {" yes ", "true", kUnset, kUnset, "1", true},            // force beats everything
      {kUnset, "yes", kUnset, kUnset, kUnset, false},          // low resource
      {kUnset, kUnset, "TRUE", kUnset, kUnset, false},         // low resource database
      {kUnset, kUnset, kUnset, kUnset, "true", false},         // relaxed
      {kUnset, kUnset, kUnset, kUnset, "on", true},            // "on" is not truthy here
      {"on", kUnset, kUnset, "rpc", kUnset, false},            // nor for the force switch
      {kUnset, kUnset, kUnset, "validator", "0", true},
  };
  for (const auto& r : rows) {
    ScopedEnv env;
    env.set("VELTA_ROCKSDB_FORCE_SYNC", r.force)
        .set("VELTA_LOW_RESOURCE", r.low)
        .set("VELTA_LOW_RESOURCE_DB", r.low_db)
        .set("NODE_TYPE", r.node_type)
        .set("VELTA_ROCKSDB_RELAXED_SYNC", r.relaxed);
    EXPECT_EQ(durable_write_sync(), r.sync) << r.force.value_or("-") << "/" << r.low.value_or("-") << "/"
                                            << r.low_db.value_or("-") << "/" << r.node_type.value_or("-") << "/"
                                            << r.relaxed.value_or("-");
    EXPECT_EQ(durable_write_options().sync, r.sync);
  }
}

TEST(DurableWrite, OnlySyncDiffersFromDefaults) {
  ScopedEnv env;
  env.set("VELTA_ROCKSDB_FORCE_SYNC", "1");
  const rocksdb::WriteOptions defaults;
  const rocksdb::WriteOptions options = durable_write_options();
  EXPECT_TRUE(options.sync);
  EXPECT_EQ(options.disableWAL, defaults.disableWAL);
  EXPECT_EQ(options.ignore_missing_column_families, defaults.ignore_missing_column_families);
  EXPECT_EQ(options.no_slowdown, defaults.no_slowdown);
  EXPECT_EQ(options.low_pri, defaults.low_pri);
  EXPECT_EQ(options.memtable_insert_hint_per_batch, defaults.memtable_insert_hint_per_batch);
}

TEST(DurableWrite, ChangeTakesEffectAtNextCall) {
  ScopedEnv env;
  env.set("VELTA_ROCKSDB_FORCE_SYNC", kUnset)
      .set("VELTA_LOW_RESOURCE", kUnset)
      .set("VELTA_LOW_RESOURCE_DB", kUnset)
      .set("NODE_TYPE", kUnset)
      .set("VELTA_ROCKSDB_RELAXED_SYNC", kUnset);
  EXPECT_TRUE(durable_write_options().sync);
  ::setenv("VELTA_ROCKSDB_RELAXED_SYNC", "yes", 1);
  EXPECT_FALSE(durable_write_options().sync);
}

}  // namespace
}  // namespace velta::storage
