#include "node/performance_profile.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "testing/scoped_env.hpp"

namespace velta::node {
namespace {

using runtime::kDefaultWorkerThreadsVar;
using runtime::kMinThreadStackVar;
using velta::test_support::ScopedEnv;

std::size_t stack_size_of_new_thread() {
  std::size_t size = 0;
  auto thread = runtime::spawn_thread(runtime::ThreadOptions{"stack-probe"}, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  if (thread) thread->join();
  return size;
}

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

TEST(PerformanceProfile, SizesLaterThreadsAndRuntimesWithoutExplicitValues) {
  ScopedEnv env;
  for (const auto& [name, value] : performance_profile_entries([] { return 1u; })) env.set(name, std::nullopt);
  runtime::RuntimeOptions named;
  named.thread_name = "profile-test";
  auto unsized = runtime::Runtime::create(named).value();
  EXPECT_EQ(unsized->options().worker_threads, available_cpus());
  unsized->shutdown();

  PerformanceProfile profile([] { return 3u; });
  ASSERT_TRUE(profile.apply());
  EXPECT_EQ(stack_size_of_new_thread(), 8388608u);
  auto rt = runtime::Runtime::create(named).value();
  EXPECT_EQ(rt->options().worker_threads, 6u);
  rt->shutdown();
  // An explicit count or stack size is kept.
  auto explicit_rt = runtime::Runtime::create(runtime::RuntimeOptions{"profile-test", 2, 1}).value();
  EXPECT_EQ(explicit_rt->options().worker_threads, 2u);
  explicit_rt->shutdown();
}

TEST(PerformanceProfile, AvailableCpusAtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

}  // namespace
}  // namespace velta::node
