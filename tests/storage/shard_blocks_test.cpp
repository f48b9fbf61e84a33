#include "storage/shard_blocks.hpp"

#include <gtest/gtest.h>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

namespace velta::storage {
namespace {

TEST(ShardBlocks, GoldenKeysRoundTripAndTip) {
  testing::TempDir dir;
  auto db = testing::open_main(dir);
  Store& store = db->db();
  ShardBlock block;
  block.shard_id = 3;
  block.height = 7;
  block.slot = 40;
  block.parent_hash = "p";
  block.state_root = "r";
  block.tx_count = 1;
  block.transactions.resize(1);
  block.transactions[0].signature = "s";
  store_shard_block(store, block);

  const Bytes block_key{0, 3, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_TRUE(store.get(store.cf(SHARD_BLOCKS_CF), block_key).value().has_value());
  const Bytes tip_key{'t', 'i', 'p', 0, 3};
  EXPECT_EQ(store.get(store.cf(SHARD_BLOCKS_CF), tip_key).value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(read_shard_tip(store, 3), 7u);
  EXPECT_EQ(read_shard_block(store, 3, 7), block);
  EXPECT_FALSE(read_shard_block(store, 3, 8));

  const auto k258 = shard_tip_key(258);
  EXPECT_EQ(Bytes(k258.begin(), k258.end()), (Bytes{0x74, 0x69, 0x70, 0x01, 0x02}));
  ASSERT_TRUE(store.put(store.cf(SHARD_BLOCKS_CF), shard_tip_key(9), Bytes(7, 1)));
  EXPECT_EQ(read_shard_tip(store, 9), 0u);
  EXPECT_EQ(read_shard_tip(store, 10), 0u);
  ASSERT_TRUE(store.put(store.cf(SHARD_BLOCKS_CF), shard_block_key(3, 8), Bytes{1, 2}));
  EXPECT_FALSE(read_shard_block(store, 3, 8));
  testing::close_main(db);
}

TEST(ShardBlocks, EnterprisePrefixScan) {
  testing::TempDir dir;
  auto db = testing::open_main(dir);
  Store& store = db->db();
  for (const char* key : {"a:1", "a:2", "b:1"}) ASSERT_TRUE(store.put(store.cf(ENTERPRISE_CF), key, std::string("v") + key));
  auto keys_of = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& [k, v] : scan_enterprise_prefix(store, as_bytes(prefix))) out.emplace_back(as_text(k));
    return out;
  };
  EXPECT_EQ(keys_of("a:"), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(keys_of(""), (std::vector<std::string>{"a:1", "a:2", "b:1"}));
  EXPECT_TRUE(keys_of("c").empty());
  EXPECT_EQ(as_text(scan_enterprise_prefix(store, as_bytes("b:")).front().second), "vb:1");
  testing::close_main(db);
}

}  // namespace
}  // namespace velta::storage
