#include "blockchain/store/block_lightweight.hpp"

#include <gtest/gtest.h>

#include "../signed_block.hpp"
#include "runtime/testing.hpp"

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

}  // namespace
}  // namespace velta::blockchain
