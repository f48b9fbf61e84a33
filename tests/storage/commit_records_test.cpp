#include "storage/commit_records.hpp"

#include <gtest/gtest.h>

#include "batch_ops.hpp"
#include "storage/confirmed_tx.hpp"
#include "storage/index_records.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"

namespace velta::storage {
namespace {

using test_support::ScopedEnv;
using testing::batch_operations;
using testing::BatchOp;
using testing::bytes_text;
using testing::TempDir;

constexpr const char* kRetentionVar = "VELTA_STATE_DELTA_RETENTION_BLOCKS";

class CommitRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::open_main(dir_); }
  void TearDown() override { testing::close_main(db_); }
  Store& store() { return db_->db(); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(CommitRecordsTest, StateDeltaRetention) {
  {
    ScopedEnv env(kRetentionVar, std::nullopt);
    WriteBatch batch;
    ASSERT_TRUE(write_state_delta(store(), batch, 5000, Bytes{'d'}));
    EXPECT_EQ(batch_operations(store(), batch),
              (std::vector<BatchOp>{{"state_deltas", bytes_text(be8(5000)), "d"},
                                    {"state_deltas", bytes_text(be8(904)), std::nullopt}}));
    WriteBatch below;
    ASSERT_TRUE(write_state_delta(store(), below, 4095, Bytes{'d'}));
    EXPECT_EQ(below.count(), 1u);
  }
  struct Case {
    std::optional<std::string> value;
    std::uint64_t retention;
  };
  for (const Case& c : {Case{std::nullopt, 4096}, Case{"100", 512}, Case{"+8000", 8000}, Case{" 8000", 4096},
                        Case{"abc", 4096}}) {
    ScopedEnv env(kRetentionVar, c.value);
    EXPECT_EQ(state_delta_retention_blocks(), c.retention) << c.value.value_or("unset");
  }
}

TEST_F(CommitRecordsTest, MarkerAndContracts) {
  WriteBatch batch;
  write_accounts_commit_marker(batch, store(), 70, 7, "h");
  contract::Contract c;
  c.address = "addr";
  ASSERT_TRUE(persist_deployed_contracts(store(), batch, std::vector<contract::Contract>{c}));
  ASSERT_TRUE(stage_contract_records(store(), batch, {}));
  EXPECT_EQ(batch_operations(store(), batch),
            (std::vector<BatchOp>{{"meta_cf", "accounts_committed_slot", bytes_text(be8(70))},
                                  {"meta_cf", "accounts_committed_index", bytes_text(be8(7))},
                                  {"meta_cf", "accounts_committed_hash", "h"},
                                  {"contracts", "addr", bytes_text(*codec::compact_encode(c))}}));
}

TEST_F(CommitRecordsTest, MissingFamiliesAreNamed) {
  const std::array<std::string_view, 1> only_default{DEFAULT_CF};
  auto bare = Store::open((dir_.path() / "bare").string(), only_default);
  ASSERT_TRUE(bare);
  WriteBatch unused;
  contract::Contract c;
  c.address = "addr";
  EXPECT_TRUE(stage_contract_records(**bare, unused, {}));  // nothing to stage, no family needed
  EXPECT_EQ(stage_contract_records(**bare, unused, std::vector<contract::Contract>{c}).error(),
            "CF 'contracts' not found");
  EXPECT_EQ(write_state_delta(**bare, unused, 1, Bytes{}).error(), "missing state_deltas column family");
}

TEST_F(CommitRecordsTest, ValidatorActivity) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const std::string b58 = util::base58_encode(key);
  ColumnFamily meta = store().cf(META_CF);
  const std::string db_key = validator_activity_key(key);
  EXPECT_EQ(db_key.size(), 45u);

  record_validator_activity(b58, 10, &store());
  EXPECT_EQ(bytes_text(**store().get(meta, db_key)), bytes_text(le8(10)));
  ASSERT_TRUE(store().del(meta, db_key));
  record_validator_activity(b58, 10, &store());  // not raised: no second write
  EXPECT_FALSE(store().get(meta, db_key)->has_value());
  record_validator_activity(b58, 9, &store());
  EXPECT_EQ(validator_activity_slot(key), 10u);
  EXPECT_GE(highest_validator_activity_slot(), 10u);

  const std::uint64_t highest = highest_validator_activity_slot();
  record_validator_activity(util::base58_encode(Bytes(31, 1)), highest + 100, &store());
  EXPECT_EQ(highest_validator_activity_slot(), highest);
}

TEST_F(CommitRecordsTest, HighestFinalizedHash) {
  ColumnFamily cf = store().cf(FINALIZED_HASHES_CF);
  ASSERT_TRUE(store().put(cf, be8(5), "five"));
  ASSERT_TRUE(store().put(cf, be8(9), "nine"));
  ASSERT_TRUE(store().put(cf, be8(12), "   "));
  ASSERT_TRUE(store().put(cf, Bytes{0, 0, 0, 99}, "short key"));
  auto highest = load_highest_finalized_hash(*db_);
  ASSERT_TRUE(highest.has_value());
  EXPECT_EQ(*highest, (std::pair<std::uint64_t, std::string>{9, "nine"}));
}

TEST(RecordCodecs, ListsAndRecords) {
  EXPECT_EQ(*encode_text_list({}), Bytes(8, 0));
  EXPECT_EQ(*encode_text_list({"ab"}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));
  IndexedTransaction tx;
  tx.status = IndexedTxStatus::Failed;
  const Bytes encoded = *encode_indexed_transaction(tx);
  EXPECT_EQ(encoded.size(), 84u);
  EXPECT_EQ(encoded[80], 2);
  EXPECT_EQ(encode_account_activity(AccountActivity{})->size(), 8u + 8 + 16 + 16 + 8 + 8 + 8);
  StoredEvmLog log;
  log.topics.resize(2);
  EXPECT_EQ(encode_evm_log_list({log})->size(), 8u + 20 + 8 + 64 + 8 + 8 + 24 + 8);
}

TEST(TxKeyInSet, ComparesTheStorageKey) {
  transaction::Transaction tx;
  tx.from = "a";
  const std::unordered_set<std::string> keys{transaction::canonical_tx_hash(tx)};
  EXPECT_TRUE(tx_key_in_set(keys, tx));
  tx.from = "b";
  EXPECT_FALSE(tx_key_in_set(keys, tx));
}

}  // namespace
}  // namespace velta::storage
