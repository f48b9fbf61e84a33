// Cross-shard message persistence against an in-memory family.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "blockchain/production/cross_shard_persistence.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain::production {
namespace {

struct CrossShardRig {
  sharding::CrossShardCoordinator outboxes{4};
  std::map<std::string, std::string> family;
  bool fail_writes = false;
  CrossShardMessageStore store() {
    return {[this](const std::string& k) { return family.contains(k); },
            [this](const std::string& k, const sharding::CrossShardMessage& m) -> Status {
              if (fail_writes) return Err("disk full");
              family[k] = m.message_hash;
              return {};
            }};
  }
  // A Transfer whose sender and recipient lie in different shards, with its outbox message.
  Transaction transfer(int n, std::uint64_t slot = 1) {
    Transaction tx;
    tx.from = "sender-" + std::to_string(n);
    for (int i = 0;; ++i) {
      tx.to = "to-" + std::to_string(n) + "-" + std::to_string(i);
      if (sharding::cross_shard_pair(4, tx.from, tx.to).first) break;
    }
    tx.amount = 1;
    tx.signature = "sig" + std::to_string(n);
    const auto id = transaction::canonical_tx_hash(tx);
    EXPECT_TRUE(outboxes.record_cross_shard_transfer(tx.from, tx.to, 1, slot, "", id));
    return tx;
  }
  std::size_t queued() {
    std::size_t n = 0;
    for (std::uint16_t s = 0; s < 4; ++s) n += outboxes.outbox(s)->outgoing().size();
    return n;
  }
};

Block block_with(std::vector<Transaction> txs) {
  Block b;
  b.hash = std::string(64, 'b');
  b.tx_root = "root";
  b.state_root = "state";
  b.transactions = std::move(txs);
  return b;
}

TEST(CrossShardPersistenceTest, PersistsOnceDefersTheRestAndCountsDuplicates) {
  CrossShardRig rig;
  auto in_block = rig.transfer(1);
  rig.transfer(2);  // not in the block
  std::vector<sharding::CrossShardMessage> original;
  for (std::uint16_t s = 0; s < 4; ++s) {
    for (const auto& m : rig.outboxes.outbox(s)->outgoing()) original.push_back(m);
  }
  const auto store = std::optional(rig.store());
  auto counts = persist_block_cross_shard_messages_locked(50, block_with({in_block}), 0, rig.outboxes, store);
  EXPECT_EQ(counts.persisted, 1u);
  EXPECT_EQ(counts.deferred, 1u);
  EXPECT_EQ(rig.family.size(), 1u);
  EXPECT_EQ(rig.queued(), 1u);
  // The same message once more at the same slot: a duplicate, nothing written.
  const auto id = transaction::canonical_tx_hash(in_block);
  for (std::uint16_t s = 0; s < 4; ++s) {
    for (const auto& m : original) {
      if (m.source_tx_hash == id && m.from_shard == s) rig.outboxes.outbox(s)->restore_outgoing({m});
    }
  }
  counts = persist_block_cross_shard_messages_locked(50, block_with({in_block}), 0, rig.outboxes, store);
  EXPECT_EQ(counts.duplicate, 1u);
  EXPECT_EQ(counts.persisted, 0u);
  EXPECT_EQ(rig.family.size(), 1u);
  auto again = in_block;
  // No store: nothing happens and messages stay.
  const std::size_t before = rig.queued();
  persist_block_cross_shard_messages_locked(50, block_with({again}), 0, rig.outboxes, std::nullopt);
  EXPECT_EQ(rig.queued(), before);
}

TEST(CrossShardPersistenceTest, DeferredMessagesGoBehindNewerOnes) {
  CrossShardRig rig;
  auto other = rig.transfer(3);
  auto trigger = rig.transfer(4);
  const auto store = std::optional(rig.store());
  persist_block_cross_shard_messages_locked(60, block_with({trigger}), 0, rig.outboxes, store);
  const auto id = transaction::canonical_tx_hash(other);
  sharding::ShardOutbox* box = nullptr;
  for (std::uint16_t s = 0; s < 4; ++s) {
    if (!rig.outboxes.outbox(s)->outgoing().empty()) box = rig.outboxes.outbox(s);
  }
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->outgoing().back().source_tx_hash, id);
}

TEST(CrossShardPersistenceTest, ExpiryAndFailedWrites) {
  for (auto [slot, expired] : std::vector<std::pair<std::uint64_t, bool>>{{100, false}, {101, true}}) {
    CrossShardRig rig;
    auto tx = rig.transfer(5);
    for (std::uint16_t s = 0; s < 4; ++s) {
      auto held = rig.outboxes.outbox(s)->take_outgoing();
      for (auto& m : held) m.expires_at_slot = 100;
      rig.outboxes.outbox(s)->restore_outgoing(std::move(held));
    }
    auto counts = persist_block_cross_shard_messages_locked(slot, block_with({tx}), 0, rig.outboxes, rig.store());
    EXPECT_EQ(counts.expired, expired ? 1u : 0u) << slot;
    EXPECT_EQ(counts.persisted, expired ? 0u : 1u) << slot;
  }
  CrossShardRig rig;
  auto tx = rig.transfer(6);
  rig.fail_writes = true;
  auto counts = persist_block_cross_shard_messages_locked(70, block_with({tx}), 0, rig.outboxes, rig.store());
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(rig.queued(), 1u);  // kept for a later block
}

TEST(CrossShardPersistenceTest, StampAndKeyOrder) {
  sharding::CrossShardMessage m;
  m.from_shard = 2;
  m.to_shard = 3;
  m.sequence = 7;
  stamp_cross_shard_message(m, UINT64_MAX - 10, "blk", "tx", "st", 0);
  EXPECT_EQ(m.expires_at_slot, UINT64_MAX);
  EXPECT_EQ(m.source_state_root, "st");
  EXPECT_EQ(m.message_hash, sharding::cross_shard_message_hash(m));
  EXPECT_EQ(cross_shard_message_key(m, 5).substr(0, 58),
            "slot_00000000000000000005_from_00002_to_00003_seq_00000000");
  sharding::CrossShardMessage a = m, b = m;
  b.sequence = 10;
  EXPECT_LT(cross_shard_message_key(a, 5), cross_shard_message_key(b, 5));
  EXPECT_LT(cross_shard_message_key(b, 5), cross_shard_message_key(a, 6));
}

}  // namespace
}  // namespace velta::blockchain::production
