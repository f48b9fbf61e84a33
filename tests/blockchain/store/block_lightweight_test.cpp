#include "blockchain/store/block_lightweight.hpp"

#include <gtest/gtest.h>

#include "../signed_block.hpp"
#include "runtime/testing.hpp"
#include "storage/test_support.hpp"

namespace velta::blockchain {
namespace {

class LightweightTest : public ::testing::Test {
 protected:
  Status validate(const Block& b) {
    return runtime::run_to_completion(validate_block_lightweight(b, chain, nullptr, services));
  }

  crypto::Ed25519KeyPair kp = test::leader_key();
  ChainLock chain;
  BlockExecutionServices services;  // never reached by these cases
};

TEST_F(LightweightTest, StructureParentAndKnownBlock) {
  Block b = test::signed_block(kp);
  b.state_root.reset();
  EXPECT_EQ(validate(b).error(),
            "proposal lightweight validation failed: missing state_root for non-genesis block #5 slot 50");

  b = test::signed_block(kp);
  EXPECT_EQ(validate(b).error(), "proposal parent aaaaaaaaaaaaaaaa is not materialized locally");

  // A parent held only as a header does not count.
  Block header;
  header.hash = b.previous_hash;
  header.slot = 49;
  {
    auto guard = std::move(*chain.try_write());
    guard->chain.push_back(header);
  }
  EXPECT_EQ(validate(b).error(), "proposal parent aaaaaaaaaaaaaaaa is not materialized locally");

  // Already in the chain with a body: accepted without execution, parent or not.
  {
    auto guard = std::move(*chain.try_write());
    guard->chain.push_back(b);
  }
  EXPECT_TRUE(validate(b).has_value());
}

TEST_F(LightweightTest, ExecutesOnTheParentAfterReleasingTheLock) {
  Block parent;
  parent.hash = std::string(64, 'a');
  parent.slot = 49;
  parent.poh = "poh";
  parent.state_root = std::string(64, '0');
  {
    auto guard = std::move(*chain.try_write());
    guard->chain.push_back(parent);
  }
  storage::testing::TempDir dir;
  std::shared_ptr<storage::Database> db = storage::testing::open_main(dir);
  AncestorTxCache cache;
  services.database = db;
  services.load_account = [](std::string) -> runtime::Task<Result<AccountDelta, BlockchainError>> {
    co_return AccountDelta{0, std::nullopt};
  };
  services.validate_recent_blockhash = [](const transaction::Transaction&, std::uint64_t,
                                          const Blockchain*) -> BlockchainStatus { return {}; };
  services.verify_transaction = [](const transaction::Transaction&, std::uint64_t) -> BlockchainStatus { return {}; };
  services.activated_leader_for_slot = [](std::uint64_t) { return std::optional<std::string>(); };
  services.staking_state_digest = [](const storage::Database&) -> Result<Hash32, BlockchainError> { return Hash32{}; };
  services.dedup_cache = &cache;
  // The declared state root is made up: execution refuses it, and the read lock is free again.
  const Status result = validate(test::signed_block(kp));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("proposal deterministic execution failed: ", 0), 0u) << result.error();
  EXPECT_TRUE(chain.try_write().has_value());
  services = {};
  storage::testing::close_main(db);
}

}  // namespace
}  // namespace velta::blockchain
