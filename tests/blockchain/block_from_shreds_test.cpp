#include "blockchain/block_from_shreds.hpp"

#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"

namespace velta::blockchain::shreds_test {
namespace {

Block sample_block() {
  Block b;
  b.index = 7;
  b.slot = 70;
  b.hash = std::string(64, 'a');
  b.previous_hash = std::string(64, 'b');
  b.poh = "poh";
  b.vrf_proof = Bytes{1, 2, 3};
  return b;
}

// The payload cut into 64 data shreds of 8,192 bytes; `original_size` on the first one.
std::vector<shred::Shred> data_shreds(const Bytes& payload) {
  std::vector<shred::Shred> out;
  for (std::uint32_t i = 0; i < kShredDataShards; ++i) {
    shred::Shred s;
    s.index = i;
    s.is_data = true;
    const std::size_t from = std::min(payload.size(), std::size_t{i} * kShredShardBytes);
    const std::size_t to = std::min(payload.size(), from + kShredShardBytes);
    s.data.assign(payload.begin() + from, payload.begin() + to);
    if (i == 0) s.original_size = payload.size();
    out.push_back(std::move(s));
  }
  return out;
}

TEST(BlockFromShredsTest, SixtyFourDataShredsRebuildTheBlock) {
  const Block block = sample_block();
  const Bytes payload = *encode_block_record(block);
  auto shreds = data_shreds(payload);
  auto rebuilt = decode_block_from_shreds(shreds);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, block);

  // A repeated index does not count twice; a data shard missing is not enough either.
  auto repeated = shreds;
  repeated.back() = repeated.front();
  auto missing = decode_block_from_shreds(repeated);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Not enough shreds to reconstruct block");
  shreds.pop_back();
  EXPECT_EQ(decode_block_from_shreds(shreds).error(), "Not enough shreds to reconstruct block");
}

TEST(BlockFromShredsTest, LengthAndDecodeErrors) {
  const Bytes payload = *encode_block_record(sample_block());
  auto cut = data_shreds(payload);
  cut[0].original_size = 10;
  auto short_payload = decode_block_from_shreds(cut);
  ASSERT_FALSE(short_payload);
  EXPECT_EQ(short_payload.error().rfind("deserialize Block: ", 0), 0u);

  auto garbage = data_shreds(Bytes(100, 0xff));
  garbage[0].original_size.reset();
  auto unsized = decode_block_from_shreds(garbage);
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error(), "missing original_size in data shreds");
}

TEST(BlockFromShredsTest, LayoutLimits) {
  shred::Shred s;
  s.index = 95;
  s.data.assign(kShredShardBytes, 0);
  EXPECT_TRUE(shred_fits_layout(s));
  s.data.push_back(0);
  EXPECT_FALSE(shred_fits_layout(s));
  s.data.pop_back();
  s.index = 96;
  EXPECT_FALSE(shred_fits_layout(s));
}

}  // namespace
}  // namespace velta::blockchain::shreds_test
