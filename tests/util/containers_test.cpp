#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/lru_map.hpp"
#include "util/set_once.hpp"
#include "util/sharded_map.hpp"

namespace velta::util {
namespace {

TEST(LruMap, EvictionFollowsPromotingLookupsOnly) {
  LruMap<std::string, int> lru(3);
  EXPECT_FALSE(lru.put("a", 1));
  EXPECT_FALSE(lru.put("b", 2));
  EXPECT_FALSE(lru.put("c", 3));
  ASSERT_NE(lru.get("a"), nullptr);  // order now: a, c, b
  auto evicted = lru.put("d", 4);    // evicts b
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "b");
  EXPECT_EQ(evicted->second, 2);
  ASSERT_NE(lru.peek("c"), nullptr);  // no promotion: c stays least recent
  evicted = lru.put("e", 5);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "c");
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_EQ(lru.capacity(), 3u);
}

TEST(LruMap, ReplaceRemoveClear) {
  LruMap<int, std::string> lru(2);
  lru.put(1, "one");
  lru.put(2, "two");
  EXPECT_FALSE(lru.put(1, "uno"));  // replace promotes, evicts nothing
  EXPECT_EQ(*lru.peek(1), "uno");
  auto evicted = lru.put(3, "three");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2);
  EXPECT_EQ(lru.remove(1), std::optional<std::string>("uno"));
  EXPECT_EQ(lru.remove(1), std::nullopt);
  EXPECT_EQ(lru.get(2), nullptr);
  lru.clear();
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_FALSE(lru.put(4, "four"));
}

TEST(LruMap, ZeroCapacityHoldsNothing) {
  LruMap<int, int> lru(0);
  auto evicted = lru.put(1, 10);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->second, 10);
  EXPECT_EQ(lru.size(), 0u);
}

TEST(ShardedMap, BasicOperations) {
  ShardedMap<int, std::string> map(5);
  EXPECT_EQ(map.shard_count(), 8u);
  EXPECT_TRUE(map.try_insert(1, "a"));
  EXPECT_FALSE(map.try_insert(1, "b"));
  EXPECT_EQ(map.insert_or_assign(1, "c"), std::optional<std::string>("a"));
  EXPECT_EQ(map.get(1), std::optional<std::string>("c"));
  EXPECT_TRUE(map.update(1, [](std::string& v) { v += "!"; }));
  EXPECT_FALSE(map.update(2, [](std::string&) {}));
  map.upsert(2, [] { return std::string("new"); }, [](std::string& v) { v += "+"; });
  EXPECT_EQ(map.get(2), std::optional<std::string>("new+"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.retain([](int k, std::string&) { return k != 2; }), 1u);
  EXPECT_EQ(map.erase(1), std::optional<std::string>("c!"));
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMap, IterationWhileAnotherThreadWrites) {
  ShardedMap<int, int> map;
  constexpr int kStable = 1000;
  for (int i = 0; i < kStable; ++i) map.try_insert(-1 - i, i);  // never touched by the writer

  constexpr int kWrites = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      map.insert_or_assign(i, i);
      if (i % 3 == 0) map.erase(i / 2);
    }
    done.store(true);
  });

  int passes = 0;
  while (!done.load() || passes < 3) {
    int stable_seen = 0;
    map.for_each([&](int k, int v) {
      if (k < 0) {
        ++stable_seen;
        EXPECT_EQ(v, -1 - k);
      } else {
        EXPECT_EQ(v, k);
      }
    });
    EXPECT_EQ(stable_seen, kStable);
    auto copy = map.snapshot();
    EXPECT_GE(copy.size(), static_cast<std::size_t>(kStable));
    ++passes;
  }
  writer.join();

  int expected = kStable;
  for (int i = 0; i < kWrites; ++i) {
    // Key i is erased at write j when j % 3 == 0 and j / 2 == i, always after its insert.
    const bool erased = ((2 * i) % 3 == 0 && 2 * i < kWrites) || ((2 * i + 1) % 3 == 0 && 2 * i + 1 < kWrites);
    if (!erased) ++expected;
    EXPECT_EQ(map.contains(i), !erased) << i;
  }
  EXPECT_EQ(map.size(), static_cast<std::size_t>(expected));
}

TEST(SetOnce, SecondSetKeepsFirst) {
  SetOnce<std::string> cell("TEST_CELL");
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(SetOnce, ConcurrentSettersStoreExactlyOne) {
  SetOnce<int> cell("TEST_RACE");
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.set(i)) stored.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_NE(cell.get(), nullptr);
}

}  // namespace
}  // namespace velta::util
