#include "network/shred_receiver.hpp"

#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/block_from_shreds.hpp"
#include "testing/captured_log.hpp"

namespace velta::network::shred_receiver_test {
namespace {

Hash32 block_key(std::uint32_t n) {
  Hash32 h{};
  h[0] = static_cast<std::uint8_t>(n);
  h[1] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

// The 64 data shreds of a small block.
std::vector<shred::Shred> shreds_of(const Hash32& key, std::uint64_t index) {
  blockchain::Block b;
  b.index = index;
  b.hash = std::string(64, 'c');
  b.poh = "poh";
  const Bytes payload = *blockchain::encode_block_record(b);
  std::vector<shred::Shred> out;
  for (std::uint32_t i = 0; i < blockchain::kShredDataShards; ++i) {
    shred::Shred s;
    s.block_hash = key;
    s.index = i;
    s.is_data = true;
    if (i == 0) {
      s.data = payload;
      s.original_size = payload.size();
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(ShredReceiverTest, SixtyFourDistinctIndexesCompleteABlockOnce) {
  ShredReceiver rx;
  auto shreds = shreds_of(block_key(1), 5);
  for (std::uint32_t i = 0; i < 63; ++i) EXPECT_TRUE(std::holds_alternative<ShredStored>(rx.insert(shreds[i])));
  // A repeated index does not count twice.
  EXPECT_TRUE(std::holds_alternative<ShredStored>(rx.insert(shreds[10])));
  auto done = rx.insert(shreds[63]);
  ASSERT_TRUE(std::holds_alternative<blockchain::Block>(done));
  EXPECT_EQ(std::get<blockchain::Block>(done).index, 5u);
  EXPECT_EQ(rx.incomplete_blocks(), 0u);
  // A late shred of the completed block is dropped.
  EXPECT_TRUE(std::holds_alternative<ShredStored>(rx.insert(shreds[3])));
  EXPECT_EQ(rx.incomplete_blocks(), 0u);
}

TEST(ShredReceiverTest, ShredsOutsideTheLayoutAreRefused) {
  ShredReceiver rx;
  shred::Shred high;
  high.index = 96;
  shred::Shred large;
  large.data.assign(blockchain::kShredShardBytes + 1, 0);
  EXPECT_TRUE(std::holds_alternative<ShredRefused>(rx.insert(high)));
  EXPECT_TRUE(std::holds_alternative<ShredRefused>(rx.insert(large)));
  EXPECT_EQ(rx.incomplete_blocks(), 0u);
}

TEST(ShredReceiverTest, AFullMapEvictsTheLeastProgressedBlock) {
  test_support::CapturedLog log;
  ShredReceiver rx;
  for (std::uint32_t n = 0; n < kShredReceiverMaxIncomplete; ++n) {
    auto shreds = shreds_of(block_key(n), n);
    rx.insert(shreds[0]);
    if (n != 7) rx.insert(shreds[1]);  // block 7 has the least progress
  }
  EXPECT_EQ(rx.incomplete_blocks(), kShredReceiverMaxIncomplete);
  rx.insert(shreds_of(block_key(1000), 0)[0]);
  EXPECT_EQ(rx.incomplete_blocks(), kShredReceiverMaxIncomplete);
  EXPECT_TRUE(log.contains("🛡️ [SHRED-RX] Incomplete shred map at capacity (256), evicting least-progress entry"));
  // Block 7 starts again from nothing: one shred held.
  log.clear();
  rx.insert(shreds_of(block_key(7), 7)[5]);
  EXPECT_TRUE(log.contains("📥 Shred 1/64 received for block 0700000000000000"));
}

}  // namespace
}  // namespace velta::network::shred_receiver_test
