// Staging a block's state delta (with its retention) and contract records into a batch.
#include "blockchain/state/block_batch_staging.hpp"

#include <gtest/gtest.h>

#include <array>

#include "codec/compact.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "store_support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain::test {
namespace {

TEST(StateDeltaRetention, DefaultFloorAndPlusSign) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t retention;
  };
  for (const Case& c : {Case{std::nullopt, 4'096}, Case{"", 4'096}, Case{"abc", 4'096}, Case{"+9000", 9'000},
                        Case{"513", 513}, Case{"512", 512}, Case{"7", 512}}) {
    test_support::ScopedEnv env("VELTA_STATE_DELTA_RETENTION_BLOCKS", c.value);
    EXPECT_EQ(state_delta_retention_blocks(), c.retention) << c.value.value_or("unset");
  }
}

TEST(BlockBatchStaging, DeltaUnderItsIndexDropsTheOneBeyondRetention) {
  test_support::ScopedEnv env("VELTA_STATE_DELTA_RETENTION_BLOCKS", "600");
  StoreFixture s;
  auto deltas = s.store->cf(storage::STATE_DELTAS_CF);
  for (std::uint64_t index : {0u, 1u}) ASSERT_TRUE(s.store->put(deltas, storage::be8(index), "old"));
  for (std::uint64_t index : {599u, 601u}) {
    storage::WriteBatch batch;
    ASSERT_TRUE(stage_state_delta(*s.store, batch, index, Bytes{7}));
    ASSERT_TRUE(s.store->write(batch));
  }
  EXPECT_TRUE(s.store->get(deltas, storage::be8(0))->has_value());  // 599 < 600: nothing dropped
  EXPECT_FALSE(s.store->get(deltas, storage::be8(1))->has_value());
  EXPECT_EQ(**s.store->get(deltas, storage::be8(601)), Bytes{7});
}

TEST(BlockBatchStaging, ContractRecordsUnderTheirAddress) {
  StoreFixture s;
  contract::Contract record;
  record.address = "contract-1";
  record.code = {0, 0x61, 0x73, 0x6d};
  storage::WriteBatch batch;
  ASSERT_TRUE(stage_contract_records(*s.store, batch, {record}));
  ASSERT_TRUE(s.store->write(batch));
  auto stored = s.store->get(s.store->cf(storage::CONTRACTS_CF), "contract-1");
  EXPECT_EQ(*codec::compact_decode<contract::Contract>(**stored), record);

  const std::array<std::string_view, 1> only_default{storage::DEFAULT_CF};
  auto bare = storage::Store::open((s.dir.path() / "bare").string(), only_default);
  ASSERT_TRUE(bare);
  storage::WriteBatch unused;
  EXPECT_TRUE(stage_contract_records(**bare, unused, {}));  // nothing to stage, no family needed
  EXPECT_EQ(stage_contract_records(**bare, unused, {record}).error(), "CF 'contracts' not found");
  EXPECT_EQ(stage_state_delta(**bare, unused, 1, Bytes{}).error(), "missing state_deltas column family");
}

}  // namespace
}  // namespace velta::blockchain::test
