#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "sharding/cross_shard.hpp"
#include "sharding/sharding_manager.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"

namespace velta::sharding {
namespace {

using test_support::ScopedEnv;

TEST(Sharding, SwitchSpellings) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false}, {" true ", true}, {"1", true}, {"on", true},
                                         {"ON", true}, {"YES", true}, {"True", false}, {"enabled", false},
                                         {"0", false}, {"2", false}, {"", false}}) {
    ScopedEnv env("VELTA_ENABLE_STATE_SHARDING", c.value);
    EXPECT_EQ(sharding_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(Sharding, TargetCount) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t count;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 4}, {" 12 ", 12}, {"+6", 6}, {"0", 4}, {"-1", 4},
                                         {"70000", 4}, {"4x", 4}, {"", 4}}) {
    ScopedEnv env("VELTA_SHARD_TARGET_COUNT", c.value);
    EXPECT_EQ(shard_target_count(), c.count) << c.value.value_or("<unset>");
  }
}

TEST(Sharding, PlannedShardCount) {
  EXPECT_EQ(planned_shard_count(4, true, 15), 1u);
  EXPECT_EQ(planned_shard_count(4, true, 16), 4u);
  EXPECT_EQ(planned_shard_count(4, false, 16), 1u);
  EXPECT_EQ(planned_shard_count(1, true, 1'000), 1u);
}

TEST(Sharding, ValidatorShard) {
  Hash32 key{};
  key.fill(7);
  std::string text = "7:" + util::base58_encode(key);
  Hash32 d = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::uint16_t expected = static_cast<std::uint16_t>((d[0] | (d[1] << 8)) % 4);
  EXPECT_EQ(validator_shard(key, 7, 4, expected), std::make_pair(true, expected));
  EXPECT_EQ(validator_shard(key, 7, 1, 0), std::make_pair(true, std::uint16_t{0}));
  EXPECT_FALSE(validator_shard(key, 7, 4, static_cast<std::uint16_t>((expected + 1) % 4)).first);
}

TEST(Sharding, InstalledManagerIsInert) {
  ScopedEnv env("VELTA_ENABLE_STATE_SHARDING", std::nullopt);
  auto handle = install_sharding_manager("node-a");
  auto again = install_sharding_manager("node-b");
  EXPECT_EQ(handle, again);
  EXPECT_EQ(sharding_manager(), handle);
  auto guard = handle->try_read();
  ASSERT_TRUE(guard);
  const ShardingManager& m = **guard;
  EXPECT_EQ(m.node_id, "node-a");
  EXPECT_EQ(m.owned_shards, std::vector<std::uint16_t>{0});
  EXPECT_TRUE(m.led_shards.empty());
  EXPECT_EQ(m.shard_count, 1u);
  EXPECT_EQ(m.coordinator.shard_count(), 1u);
  EXPECT_FALSE(m.active);
  EXPECT_FALSE(m.enabled);
  EXPECT_TRUE(m.owns_account("anyone"));
}

TEST(CrossShard, CoordinatorsOfOneAndZeroShardsRecordNothing) {
  CrossShardCoordinator one(1);
  EXPECT_FALSE(one.record_cross_shard_transfer("a", "b", 1, 1, "", "h"));
  CrossShardCoordinator none(0);
  EXPECT_EQ(none.shard_count(), 1u);
  EXPECT_EQ(none.outbox(0), nullptr);
  EXPECT_FALSE(none.record_cross_shard_transfer("a", "b", 1, 1, "", "h"));
}

CrossShardMessage to_shard(std::uint16_t to) {
  CrossShardMessage m;
  m.from_shard = 0;
  m.to_shard = to;
  m.payload = cross_shard::TransferPayload{"a", "b", 5};
  return m;
}

TEST(CrossShard, OutboxIdsAndSequences) {
  ShardOutbox box(0, 100);
  box.push_outbox_message(to_shard(1));
  box.push_outbox_message(to_shard(1));
  box.push_outbox_message(to_shard(2));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  for (const auto& m : box.outgoing()) {
    ids.emplace_back(m.msg_id, m.sequence);
    EXPECT_EQ(m.message_hash, cross_shard_message_hash(m));
  }
  EXPECT_EQ(ids, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 2}, {3, 1}}));
}

TEST(CrossShard, FullOutboxDropsTheOldest) {
  ShardOutbox box(0, 2);
  for (int i = 0; i < 5; ++i) box.push_outbox_message(to_shard(1));
  ASSERT_EQ(box.outgoing().size(), 2u);
  EXPECT_EQ(box.outgoing().front().msg_id, 4u);
  EXPECT_EQ(box.dropped(), 3u);
}

TEST(CrossShard, MessageHashCoversFieldsButNotStatus) {
  CrossShardMessage m = to_shard(3);
  m.msg_id = 9;
  m.source_tx_hash = "tx";
  const std::string base = cross_shard_message_hash(m);
  EXPECT_EQ(base.size(), 64u);
  CrossShardMessage status = m;
  status.status = cross_shard::Failed{"x"};
  EXPECT_EQ(cross_shard_message_hash(status), base);
  CrossShardMessage proof = m;
  proof.source_proof = CrossShardSourceProof{1, "b", "t", "s", 0};
  EXPECT_NE(cross_shard_message_hash(proof), base);
  CrossShardMessage finalized = proof;
  finalized.source_proof->finalized_at_slot = 99;
  EXPECT_EQ(cross_shard_message_hash(finalized), cross_shard_message_hash(proof));
  CrossShardMessage amount = m;
  std::get<cross_shard::TransferPayload>(amount.payload).amount = 6;
  EXPECT_NE(cross_shard_message_hash(amount), base);
}

TEST(CrossShard, ShardFunction) {
  const std::string key = "account";
  Hash32 d = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  EXPECT_EQ(shard_of(key, 4), (d[0] | (d[1] << 8)) % 4);
  EXPECT_EQ(shard_of(key, 1), 0u);
  auto [differ, to] = cross_shard_pair(4, key, key);
  EXPECT_FALSE(differ);
  EXPECT_EQ(to, shard_of(key, 4));
}

}  // namespace
}  // namespace velta::sharding
