#pragma once
// A chain holding one genesis block over a temporary main database, the node's execution
// services over both, and executed, signed children: the fixture of the received-block tests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/signed_block.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/store_support.hpp"
#include "runtime/testing.hpp"
#include "storage/block_cache.hpp"

namespace velta::blockchain::test {

struct IntakeRig {
  IntakeRig() {
    // Block lookups remember hits and misses process-wide, across databases.
    storage::clear_block_caches();
    genesis_.index = 0;
    genesis_.slot = 0;
    genesis_.previous_hash = std::string(64, '0');
    genesis_.hash = std::string(64, 'e');
    genesis_.state_root = std::string(64, '0');
    genesis_.tx_root = std::string(64, '0');
    genesis_.poh = std::string(64, '1');
    auto guard = runtime::run_to_completion(io_, chain_->write());
    append_replayed_block(guard, genesis_);
  }

  // A signed block on `parent` whose roots are the ones its execution gives, with a
  // hexadecimal poh.
  Block child_of(const Block& parent, std::uint64_t index, std::uint64_t slot, std::uint8_t key = 7) {
    auto kp = leader_key(key);
    Block b = signed_block(kp, index, slot);
    b.previous_hash = parent.hash;
    b.parent_hash = parent.hash;
    b.poh = std::string(64, 'f');
    b.state_root.reset();
    BlockExecutionOptions options;
    options.parent = &parent;
    auto r = runtime::run_to_completion(io_, apply_block(b, options, execution_));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (r) {
      b.state_root = r->state_root;
      b.tx_root = r->tx_root;
    }
    reseal(b, kp);
    return b;
  }

  // Re-signs a block after a change (key 7, as child_of signs).
  static void reseal_with_default_key(Block& b) { reseal(b, leader_key(7)); }

  // Runs the block's execution here; the rig's own tasks run on this context.
  boost::asio::io_context io_;
  StoreFixture fixture_;
  std::shared_ptr<ChainLock> chain_ = std::make_shared<ChainLock>();
  BlockExecutionServices execution_ = node_block_execution_services(fixture_.database, chain_);
  Block genesis_;
};

class IntakeFixture : public ::testing::Test, public IntakeRig {};

}  // namespace velta::blockchain::test
