#include "node/performance_profile.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

namespace velta::node {
namespace {

using velta::test_support::ScopedEnv;

TEST(PerformanceProfile, EntriesForSixCpus) {
  int calls = 0;
  auto entries = performance_profile_entries([&] {
    ++calls;
    return 6u;
  });
  EXPECT_EQ(calls, 3);  // counted anew for each CPU-dependent value
  const std::vector<EnvEntry> want = {
      {kMinThreadStackVar, "8388608"},
      {kDefaultWorkerThreadsVar, "12"},
      {"ROCKSDB_MAX_BACKGROUND_JOBS", "24"},
      {"ROCKSDB_MAX_SUB_COMPACTIONS", "6"},
      {"ROCKSDB_WRITE_BUFFER_SIZE", "268435456"},
      {"ROCKSDB_MAX_WRITE_BUFFER_NUMBER", "8"},
      {"ROCKSDB_TARGET_FILE_SIZE_BASE", "134217728"},
      {"SOCKET_BUFFER_SIZE", "8388608"},
      {"UDP_RECEIVE_BUFFER", "16777216"},
      {"TCP_NODELAY", "1"},
      {"MALLOC_ARENA_MAX", "8"},
      {"MALLOC_MMAP_THRESHOLD", "65536"},
      {kLogAsyncVar, "1"},
      {kLogBufferSizeVar, "1048576"},
  };
  EXPECT_EQ(entries, want);
}

TEST(PerformanceProfile, OverwritesOnceThenLeavesAlone) {
  ScopedEnv env;
  for (const auto& [name, value] : performance_profile_entries([] { return 1u; })) env.set(name, std::nullopt);
  env.set("ROCKSDB_WRITE_BUFFER_SIZE", "1000");

  PerformanceProfile profile([] { return 6u; });
  EXPECT_TRUE(profile.apply());
  EXPECT_STREQ(std::getenv("ROCKSDB_WRITE_BUFFER_SIZE"), "268435456");
  EXPECT_STREQ(std::getenv("ROCKSDB_MAX_BACKGROUND_JOBS"), "24");
  EXPECT_STREQ(std::getenv(kDefaultWorkerThreadsVar), "12");

  ::setenv("ROCKSDB_WRITE_BUFFER_SIZE", "1000", 1);
  EXPECT_FALSE(profile.apply());
  EXPECT_STREQ(std::getenv("ROCKSDB_WRITE_BUFFER_SIZE"), "1000");
  EXPECT_TRUE(profile.applied());
}

TEST(PerformanceProfile, AvailableCpusAtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

}  // namespace
}  // namespace velta::node
