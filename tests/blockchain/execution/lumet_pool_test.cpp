// The Lumet pipeline: worker pool, adaptive wavefront size, statistics and registration.
#include "blockchain/execution/lumet_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <set>

#include "testing/captured_log.hpp"

namespace velta::blockchain {
namespace {

using test_support::CapturedLog;

std::shared_ptr<LumetPipeline> pipeline_with(LumetConfig config) {
  return std::make_shared<LumetPipeline>(config, nullptr);
}

TEST(LumetAdapt, ShrinkAndGrowSteps) {
  auto p = pipeline_with({});
  CapturedLog log;
  lumet_adapt(*p, 20, 100);  // 0.2
  EXPECT_EQ(p->max_wavefront_size(), 6144u);
  EXPECT_TRUE(log.contains("📉 [LUMET] Adaptive: conflict_rate=20.00% > 15.0% — shrink wavefront 8192 → 6144"));

  p->current_wavefront_size = 64;
  std::vector<std::uint64_t> sizes{64};
  for (int i = 0; i < 4; ++i) {
    lumet_adapt(*p, 0, 10);
    sizes.push_back(p->max_wavefront_size());
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{64, 80, 100, 125, 156}));
  EXPECT_TRUE(log.contains("📈 [LUMET] Adaptive: conflict_rate=0.00% < 2.0% — grow wavefront 64 → 80"));

  p->current_wavefront_size = 80;
  lumet_adapt(*p, 1, 1);
  EXPECT_EQ(p->max_wavefront_size(), 64u);
  log.clear();
  lumet_adapt(*p, 1, 1);
  EXPECT_EQ(p->max_wavefront_size(), 64u);
  p->current_wavefront_size = 8192;
  lumet_adapt(*p, 0, 5);  // 10240 held at the initial size
  EXPECT_EQ(p->max_wavefront_size(), 8192u);
  EXPECT_FALSE(log.contains("[LUMET] Adaptive"));
}

TEST(LumetAdapt, NoChangeCases) {
  struct Case {
    const char* name;
    bool adaptive;
    std::uint64_t conflicts, total;
  };
  for (const auto& c : {Case{"rate at shrink threshold", true, 15, 100}, Case{"rate at grow threshold", true, 2, 100},
                        Case{"total 0", true, 5, 0}, Case{"adaptive off", false, 90, 100}}) {
    LumetConfig config;
    config.adaptive = c.adaptive;
    auto p = pipeline_with(config);
    p->current_wavefront_size = 1000;
    CapturedLog log;
    lumet_adapt(*p, c.conflicts, c.total);
    EXPECT_EQ(p->max_wavefront_size(), 1000u) << c.name;
    EXPECT_FALSE(log.contains("[LUMET]")) << c.name;
  }
}

TEST(LumetPool, ZeroThreadsAndShardsCountAsOne) {
  LumetConfig config;
  config.threads = 0;
  config.lock_shards = 0;
  auto p = start_lumet_pool(config);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->workers()->size(), 1u);
  EXPECT_EQ((*p)->lock_shards.size(), 1u);
  EXPECT_EQ(lumet_stats(**p).lock_shards, 1u);
}

TEST(LumetPool, WorkersRunEveryIndexOnNamedThreads) {
  LumetConfig config;
  config.threads = 3;
  auto p = start_lumet_pool(config);
  ASSERT_TRUE(p);
  std::vector<int> hits(100, 0);
  std::mutex mutex;
  std::set<std::string> names;
  (*p)->workers()->run_indexed(hits.size(), [&](std::size_t i) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    ++hits[i];
    names.insert(name);
  });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 100);
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("velta-lumet-")) << name;
}

TEST(LumetStats, CacheWriteLockedGivesLastKnownSize) {
  auto p = pipeline_with({});
  p->stats.preexec_cache_size = 7;
  p->stats.total_exec_time_ms = 1.5;
  p->transactions_processed = 42;
  {
    auto held = p->preexec_cache.try_write();
    ASSERT_TRUE(held);
    (*held)->emplace("a", Bytes{});
    const LumetStats s = lumet_stats(*p);
    EXPECT_EQ(s.preexec_cache_entries, 7u);
    EXPECT_EQ(s.transactions_processed, 42u);
    EXPECT_EQ(s.total_exec_time_ms, 1.5);
    EXPECT_EQ(s.current_wavefront_size, 8192u);
    EXPECT_EQ(s.lock_shards, 64u);
  }
  EXPECT_EQ(lumet_stats(*p).preexec_cache_entries, 1u);
}

TEST(LumetRegistration, SecondRegistrationIsRefused) {
  EXPECT_EQ(tarsel_scheduler_handle(), nullptr);
  auto first = pipeline_with({});
  ASSERT_TRUE(register_lumet_pipeline(first));
  auto second = register_lumet_pipeline(pipeline_with({}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Lumet pipeline already initialized");
  EXPECT_EQ(tarsel_scheduler_handle(), first);
}

}  // namespace
}  // namespace velta::blockchain
