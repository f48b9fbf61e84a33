// The speculative fork registry: replacement, concurrent creation, the slot window and the
// key-value put of the block store.
#include "blockchain/execution/maradon.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velta::blockchain {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Maradon, ReplaceKeepsOneFreshForkAndOldHandlesValid) {
  MaradonRegistry registry;
  create_speculative_fork(registry, text("b1"), text("p"), 5);
  auto old = registry.fork(text("b1"));
  ASSERT_TRUE(old);
  ASSERT_TRUE(maradon_fork_kv_put(registry, "b1", text("k"), text("v")));
  create_speculative_fork(registry, text("b1"), text("p2"), 6);
  EXPECT_EQ(registry.size(), 1u);
  auto fresh = registry.fork(text("b1"));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->kv_updates.size(), 0u);
  EXPECT_EQ(fresh->account_updates.size(), 0u);
  EXPECT_EQ(fresh->slot, 6u);
  EXPECT_EQ(old->kv_updates.get(text("k")), text("v"));  // the holder's handle still works
}

TEST(Maradon, EmptyParentAndMissingFork) {
  MaradonRegistry registry;
  create_speculative_fork(registry, text("b"), Bytes{}, 1);
  ASSERT_TRUE(registry.fork(text("b")));
  EXPECT_TRUE(registry.fork(text("b"))->parent_hash.empty());
  auto missing = maradon_fork_kv_put(registry, "nope", text("k"), text("v"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Fork nope not found in Maradon");
}

TEST(Maradon, ConcurrentCreationLosesNone) {
  MaradonRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 200; ++i) {
        create_speculative_fork(registry, text(std::to_string(t) + ":" + std::to_string(i)), text("p"), 10);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.size(), 800u);
}

TEST(Maradon, ForksBelowTheWindowArePruned) {
  MaradonRegistry registry;
  create_speculative_fork(registry, text("old"), text("p"), 10);
  create_speculative_fork(registry, text("edge"), text("p"), 100);
  create_speculative_fork(registry, text("new"), text("p"), 100 + kMaradonSlotWindow);
  EXPECT_FALSE(registry.fork(text("old")));
  EXPECT_TRUE(registry.fork(text("edge")));  // exactly the window below the newest
  EXPECT_TRUE(registry.fork(text("new")));
  EXPECT_EQ(registry.pruned(), 1u);
  // A late fork for an old slot does not move the window back.
  create_speculative_fork(registry, text("late"), text("p"), 50);
  EXPECT_FALSE(registry.fork(text("late")));
  EXPECT_EQ(registry.pruned(), 2u);
}

}  // namespace
}  // namespace velta::blockchain
