#include "blockchain/finality/reset_to_finalized.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::blockchain {
namespace {

struct UndoCalls {
  int calls = 0;
  std::uint64_t target = 0;
  bool deep = false;
};

// A chain of blocks 0..tip with hashes "hash-<i>" at slot 10 i, each indexed by hash.
std::shared_ptr<ChainLock> reset_chain(std::uint64_t tip, std::uint64_t finalized_index, bool index_hashes = true) {
  auto lock = std::make_shared<ChainLock>();
  auto chain = lock->try_write().value();
  for (std::uint64_t i = 0; i <= tip; ++i) {
    Block b;
    b.index = i;
    b.slot = 10 * i;
    b.hash = "hash-" + std::to_string(i) + "-padding";
    if (index_hashes) chain->index_block_hash(b.hash, i);
    chain->chain.push_back(b);
  }
  chain->finalized_slot = 10 * finalized_index;
  chain->finalized_hashes[10 * finalized_index] = "hash-" + std::to_string(finalized_index) + "-padding";
  return lock;
}

// Removes blocks above the target; more than 50 only when deep.
UndoBlocksFn fake_undo(UndoCalls& calls) {
  return [&calls](ChainWriteGuard& chain, std::uint64_t target, bool deep) -> Result<std::uint64_t> {
    ++calls.calls;
    calls.target = target;
    calls.deep = deep;
    std::uint64_t removed = 0;
    while (!chain->chain.empty() && chain->chain.back().index > target) {
      chain->chain.pop_back();
      ++removed;
    }
    if (removed > 50 && !deep) return Err("rollback too deep");
    return removed;
  };
}

Result<std::uint64_t> run_reset(std::shared_ptr<ChainLock> chain, UndoBlocksFn undo) {
  return runtime::run_to_completion(reset_to_finalized(std::move(chain), std::move(undo)));
}

TEST(ResetToFinalized, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Blockchain&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"no checkpoint", [](Blockchain& c) { c.finalized_slot = 0; }, "no finalized checkpoint yet (finalized_slot=0)"},
      {"no hash", [](Blockchain& c) { c.finalized_hashes.clear(); }, "no finalized hash recorded for slot 30"},
      {"empty hash", [](Blockchain& c) { c.finalized_hashes[30] = ""; }, "no finalized hash recorded for slot 30"},
      {"unknown block", [](Blockchain& c) { c.finalized_hashes[30] = "abcdefghijkl"; },
       "finalized block (slot 30, hash abcdefgh) not present in local chain"},
  };
  for (const Case& c : cases) {
    auto chain = reset_chain(5, 3);
    c.edit(*chain->try_write().value());
    UndoCalls calls;
    auto r = run_reset(chain, fake_undo(calls));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(calls.calls, 0) << c.name;
    EXPECT_EQ(chain->try_read().value()->chain.size(), 6u) << c.name;
  }
}

TEST(ResetToFinalized, TipAtOrBelowDiscardsNothing) {
  for (std::uint64_t tip : {3u, 2u}) {
    auto chain = reset_chain(tip, 3);
    if (tip < 3) chain->try_write().value()->index_block_hash("hash-3-padding", 3);
    test_support::CapturedLog log;
    UndoCalls calls;
    auto r = run_reset(chain, fake_undo(calls));
    ASSERT_TRUE(r) << tip;
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(calls.calls, 0);
    EXPECT_EQ(log.count("nothing to discard"), 1u);
  }
  auto empty = reset_chain(3, 3);
  empty->try_write().value()->chain.clear();
  UndoCalls calls;
  auto r = run_reset(empty, fake_undo(calls));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(calls.calls, 0);
}

TEST(ResetToFinalized, FindsTheBlockByWalkingTheChain) {
  auto chain = reset_chain(8, 5, false);
  UndoCalls calls;
  auto r = run_reset(chain, fake_undo(calls));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(calls.target, 5u);
  EXPECT_EQ(chain->try_read().value()->chain.back().index, 5u);
}

TEST(ResetToFinalized, DeepTailIsDiscardedWhole) {
  auto chain = reset_chain(150, 30);
  UndoCalls calls;
  test_support::CapturedLog log;
  auto r = run_reset(chain, fake_undo(calls));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 120u);
  EXPECT_TRUE(calls.deep);
  EXPECT_EQ(log.count("Done: discarded 120 unfinalized block(s); canonical tip now at finalized slot 300"), 1u);
}

TEST(ResetToFinalized, RollbackRefusalPassesThrough) {
  auto chain = reset_chain(6, 3);
  auto refuse = [](ChainWriteGuard&, std::uint64_t, bool) -> Result<std::uint64_t> { return Err("sync in progress"); };
  auto r = run_reset(chain, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sync in progress");
}

}  // namespace
}  // namespace velta::blockchain
