// process_block over a temporary database and an in-memory chain: seen blocks, refused copies
// that share a real block's hash, the parent search, the poh link and the trim of the three
// block-hash sets.
#include "blockchain/intake/block_delivery.hpp"

#include <gtest/gtest.h>

#include "blockchain/intake/intake_support.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "blockchain/store/block_store.hpp"
#include "testing/captured_log.hpp"

namespace velta::blockchain {
namespace {

class BlockDeliveryTest : public test::IntakeFixture {
 protected:
  BlockDeliveryTest() {
    SEEN_BLOCK_HASHES().clear();
    services_.execution = execution_;
    services_.proposed = &proposed_;
  }
  ~BlockDeliveryTest() override {
    SEEN_BLOCK_HASHES().clear();
    ACCOUNTS_COMMITTED_BLOCKS().clear();
    production::BROADCASTED_BLOCKS().clear();
  }

  Status deliver(const Block& block) { return runtime::run_to_completion(io_, process_block(block, services_)); }
  std::size_t queued(std::uint64_t slot) {
    auto guard = runtime::run_to_completion(io_, proposed_.read());
    auto it = guard->find(slot);
    return it == guard->end() ? 0 : it->second.size();
  }

  storage::ProposedBlocks proposed_;
  BlockDeliveryServices services_;
};

TEST_F(BlockDeliveryTest, ValidatedBlockIsQueuedOnceAndThenAlreadyProcessed) {
  const Block b1 = child_of(genesis_, 1, 10);
  test_support::CapturedLog log;
  ASSERT_TRUE(deliver(b1)) << deliver(b1).error();
  EXPECT_EQ(queued(10), 1u);
  // Its poh does not follow the parent's: reported, not refused.
  EXPECT_TRUE(log.contains("[ProcessBlock] PoH link of block #1 to its parent: does not follow"));
  EXPECT_TRUE(log.contains("[ProcessBlock] Queueing block #1 for pipeline"));
  EXPECT_TRUE(deliver(b1));
  EXPECT_TRUE(log.contains("Already processed block 1"));
  EXPECT_EQ(queued(10), 1u);
  EXPECT_TRUE(SEEN_BLOCK_HASHES().contains(b1.hash));
}

TEST_F(BlockDeliveryTest, RefusedCopiesDoNotShadowTheRealBlock) {
  const Block real = child_of(genesis_, 1, 10);
  // Neither the hash nor the signature covers the index; the signature is no part of the hash.
  Block other_index = real;
  other_index.index = 2;
  Block broken_signature = real;
  broken_signature.signature = test::signed_block(test::leader_key(9)).signature;
  ASSERT_EQ(other_index.hash, real.hash);
  const struct {
    const Block* block;
    std::string error;
  } refusals[] = {
      {&other_index, "Block validation failed: Validation error: Invalid index: expected 1, got 2"},
      {&broken_signature, "Block validation failed: Validation error: invalid block signature for block #1"},
      {&broken_signature, "Block validation failed: Validation error: invalid block signature for block #1"},
  };
  for (const auto& r : refusals) {
    auto result = deliver(*r.block);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.error);
  }
  EXPECT_FALSE(SEEN_BLOCK_HASHES().contains(real.hash));
  ASSERT_TRUE(deliver(real));
  EXPECT_EQ(queued(10), 1u);
}

TEST_F(BlockDeliveryTest, ParentComesFromMemoryThenFromTheDatabase) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block b2 = child_of(b1, 2, 11);
  // b1 is neither in memory nor stored.
  auto missing = deliver(b2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Previous block 1 not found");
  EXPECT_EQ(queued(11), 0u);
  // Stored only: found by its height.
  test::put_block(*fixture_.store, b1);
  ASSERT_TRUE(deliver(b2)) << deliver(b2).error();
  // In memory only (the newest block): no stored row is needed.
  const Block b3 = child_of(b2, 3, 12);
  {
    auto guard = runtime::run_to_completion(io_, chain_->write());
    append_replayed_block(guard, b1);
    append_replayed_block(guard, b2);
  }
  ASSERT_TRUE(deliver(b3)) << deliver(b3).error();
  EXPECT_EQ(queued(12), 1u);
}

TEST_F(BlockDeliveryTest, PohThatIsNotHexadecimalIsRefusedBeforeValidation) {
  Block b1 = child_of(genesis_, 1, 10);
  b1.poh = "not hex";
  test::IntakeRig::reseal_with_default_key(b1);
  test_support::CapturedLog log;
  auto r = deliver(b1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid PoH hex for block 1");
  EXPECT_FALSE(log.contains("validation failed"));
}

TEST_F(BlockDeliveryTest, SlotZeroAboveGenesisIsRefused) {
  Block b = child_of(genesis_, 1, 10);
  b.slot = 0;
  auto r = deliver(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid block slot: 0 for non-genesis block index 1");
}

TEST_F(BlockDeliveryTest, SetsAboveTheLimitLoseTheirOldestFifth) {
  auto fill = [](auto& set, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) set.try_insert("h" + std::to_string(i), {});
  };
  fill(SEEN_BLOCK_HASHES(), kBlockHashSetLimit);
  fill(production::BROADCASTED_BLOCKS(), kBlockHashSetLimit + 1);
  fill(ACCOUNTS_COMMITTED_BLOCKS(), kBlockHashSetLimit + 5);
  Block orphan = child_of(genesis_, 5, 10);
  test_support::CapturedLog log;
  ASSERT_FALSE(deliver(orphan));
  EXPECT_EQ(SEEN_BLOCK_HASHES().size(), kBlockHashSetLimit);
  EXPECT_EQ(production::BROADCASTED_BLOCKS().size(), 40'001u);
  EXPECT_EQ(ACCOUNTS_COMMITTED_BLOCKS().size(), 40'004u);
  EXPECT_FALSE(log.contains("[GC] SEEN_BLOCK_HASHES"));
  EXPECT_TRUE(log.contains("[GC] BROADCASTED_BLOCKS exceeded 50K entries, evicting ~20%"));
  EXPECT_TRUE(log.contains("[GC] ACCOUNTS_COMMITTED_BLOCKS exceeded 50K entries (50005), evicting ~20%"));
  for (const char* gone : {"h0", "h9999"}) EXPECT_FALSE(production::BROADCASTED_BLOCKS().contains(gone)) << gone;
  for (const char* kept : {"h10000", "h50000"}) EXPECT_TRUE(production::BROADCASTED_BLOCKS().contains(kept)) << kept;
  fill(SEEN_BLOCK_HASHES(), kBlockHashSetLimit + 1);
  ASSERT_FALSE(deliver(orphan));
  EXPECT_EQ(SEEN_BLOCK_HASHES().size(), 40'001u);
  EXPECT_TRUE(log.contains("[GC] SEEN_BLOCK_HASHES exceeded 50K entries (50001), evicting ~20%"));
  EXPECT_TRUE(SEEN_BLOCK_HASHES().contains("h50000"));
  EXPECT_FALSE(SEEN_BLOCK_HASHES().contains("h9999"));
}

}  // namespace
}  // namespace velta::blockchain
