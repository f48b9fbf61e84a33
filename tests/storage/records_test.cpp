#include <gtest/gtest.h>

#include <string>

#include "crypto/ed25519.hpp"
#include "runtime/runtime.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "vornic/vote_compact.hpp"

namespace velta::storage {
namespace {

using testing::encode;
using testing::make_block;
using testing::open_main;
using testing::TempDir;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_main(dir_); }
  void TearDown() override { testing::close_main(db_); }
  Store& store() { return db_->db(); }
  ColumnFamily cf(std::string_view name) { return store().cf(name); }
  void put(std::string_view family, BytesRef key, BytesRef value) { ASSERT_TRUE(store().put(cf(family), key, value)); }
  std::optional<Bytes> get(std::string_view family, BytesRef key) { return *store().get(cf(family), key); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

vornic::SignedVote make_vote(std::uint64_t slot, std::uint8_t hash_byte) {
  static const auto key = crypto::ed25519_generate();
  vornic::SignedVote v;
  v.slot = slot;
  v.block_hash.fill(hash_byte);
  std::copy(key.public_key.begin(), key.public_key.end(), v.validator.begin());
  v.signature.fill(0x11);
  v.timestamp = hash_byte;
  return v;
}

TEST_F(RecordsTest, LatestBlockPointerFallsBackToHighestDecodableEntry) {
  EXPECT_FALSE(read_latest_block_key(*db_));
  for (std::uint64_t i = 0; i <= 9; ++i) put(BLOCKS_CF, be8(i), encode(make_block(i, "h" + std::to_string(i))));
  put(BLOCKS_CF, be8(10), "garbage");
  put(BLOCKS_CF, LATEST_BLOCK_KEY, "garbage");
  auto latest = read_latest_block_key(*db_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->index, 9u);

  put(BLOCKS_CF, LATEST_BLOCK_KEY, encode(make_block(4, "h4")));
  EXPECT_EQ(read_latest_block_key(*db_)->index, 4u);
}

TEST_F(RecordsTest, LatestBlockIndexFromMetaOrHighestKey) {
  auto none = load_latest_block_index(*db_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "❌ No blocks found in database");

  for (std::uint64_t i = 0; i <= 5; ++i) put(BLOCKS_CF, be8(i), "not decoded");
  put(META_CF, META_LATEST_BLOCK_INDEX, "four");
  EXPECT_EQ(*load_latest_block_index(*db_), 5u);
  put(META_CF, META_LATEST_BLOCK_INDEX, be8(3));
  EXPECT_EQ(*load_latest_block_index(*db_), 3u);
}

TEST_F(RecordsTest, FinalizedSlotAndHashes) {
  EXPECT_FALSE(get_last_finalized_slot(*db_)->has_value());
  put(META_CF, META_LAST_FINALIZED_SLOT, "seven!!");
  EXPECT_FALSE(get_last_finalized_slot(*db_)->has_value());
  ASSERT_TRUE(put_last_finalized_slot(*db_, 42));
  EXPECT_EQ(*get_last_finalized_slot(*db_), 42u);

  EXPECT_FALSE(get_finalized_hash(*db_, 7)->has_value());
  put(FINALIZED_HASHES_CF, be8(8), Bytes{0xff, 0xfe});
  EXPECT_FALSE(get_finalized_hash(*db_, 8)->has_value());
}

TEST_F(RecordsTest, ValidatorStatusIsStoredUnderTheIdentifier) {
  ASSERT_TRUE(store_validator_status(*db_, "Val1", "active"));
  ASSERT_TRUE(store_validator_status(*db_, "Val1", "offline"));
  auto stored = get(VALIDATOR_STATUS_CF, "Val1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "offline");
}

TEST_F(RecordsTest, FinalizationBatchRunsOnTheBlockingPool) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"records-test", 1, 2}).value();
  EXPECT_TRUE(rt->block_on(run_db_blocking(db_, 77, "abc")));
  EXPECT_EQ(rt->blocking_pool().thread_count(), 1u);
  EXPECT_EQ(*get_finalized_hash(*db_, 77), "abc");
  EXPECT_EQ(*get_last_finalized_slot(*db_), 77u);

  // A job the pool cannot run is a join failure; nothing is written.
  rt->blocking_pool().shutdown(std::chrono::milliseconds(0));
  Status dropped = rt->block_on(run_db_blocking(db_, 78, "def"));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("Join error: ")) << dropped.error();
  EXPECT_EQ(*get_last_finalized_slot(*db_), 77u);
  rt->shutdown();
}

TEST_F(RecordsTest, FinalityVotesStoreLoadAndDelete) {
  ASSERT_TRUE(store_finality_vote(*db_, make_vote(99, 1)));
  ASSERT_TRUE(store_finality_vote(*db_, make_vote(101, 1)));
  ASSERT_TRUE(store_finality_vote(*db_, make_vote(100, 1)));
  auto replacement = make_vote(100, 1);
  replacement.lockout = 9;
  ASSERT_TRUE(store_finality_vote(*db_, replacement));

  auto votes = load_finality_votes(*db_);
  ASSERT_TRUE(votes) << votes.error();
  ASSERT_EQ(votes->size(), 3u);
  EXPECT_EQ((*votes)[0].slot, 99u);
  EXPECT_EQ((*votes)[1], replacement);
  EXPECT_EQ((*votes)[2].slot, 101u);

  put(FINALITY_VOTES_CF, "short", "x");
  auto deleted = delete_finality_votes(*db_, 100);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 1u);
  EXPECT_TRUE(get(FINALITY_VOTES_CF, "short"));

  put(FINALITY_VOTES_CF, be8(150), "corrupt");
  auto bad = load_finality_votes(*db_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to deserialize StoredVote: ")) << bad.error();
}

TEST_F(RecordsTest, PruneOldBlocksKeepsGenesisAndPointer) {
  for (std::uint64_t i = 0; i <= 20; ++i) put(BLOCKS_CF, be8(i), "b");
  put(BLOCKS_CF, LATEST_BLOCK_KEY, "b");
  EXPECT_EQ(*prune_old_blocks(*db_, 0), 0u);
  EXPECT_EQ(*prune_old_blocks(*db_, 10), 9u);
  EXPECT_TRUE(get(BLOCKS_CF, be8(0)));
  EXPECT_FALSE(get(BLOCKS_CF, be8(9)));
  EXPECT_TRUE(get(BLOCKS_CF, be8(10)));
  EXPECT_TRUE(get(BLOCKS_CF, LATEST_BLOCK_KEY));
}

TEST_F(RecordsTest, TowerRecordsAreRawBytes) {
  EXPECT_FALSE(load_tower_state(*db_)->has_value());
  put(META_CF, META_TOWER_RECOVERY_STATE, "opaque");
  EXPECT_EQ(**load_tower_recovery_state(*db_), Bytes({'o', 'p', 'a', 'q', 'u', 'e'}));
}

TEST_F(RecordsTest, FetchAccountData) {
  EXPECT_FALSE(fetch_account_data(*db_, "nobody")->has_value());
  const account::AccountData data{(static_cast<u128>(1) << 70) + 5, Bytes{1, 2}};
  put(ACCOUNTS_CF, "alice", *codec::compact_encode(data));
  EXPECT_EQ(**fetch_account_data(*db_, "alice"), data);

  put(ACCOUNTS_CF, "short", Bytes(10, 0));
  auto bad = fetch_account_data(*db_, "short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), blockchain::BlockchainErrorKind::Serialization);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to deserialize AccountData: "));
}

TEST_F(RecordsTest, LedgerPointReadsFoldFailuresIntoAbsence) {
  EXPECT_FALSE(read_accounts_committed_slot(*db_));
  put(META_CF, META_ACCOUNTS_COMMITTED_SLOT, Bytes{0, 0, 0, 0, 0, 0, 1, 0});
  EXPECT_EQ(read_accounts_committed_slot(*db_), 256u);
  for (std::size_t len : {4u, 9u}) {
    put(META_CF, META_ACCOUNTS_COMMITTED_SLOT, Bytes(len, 1));
    EXPECT_FALSE(read_accounts_committed_slot(*db_)) << len;
  }

  EXPECT_EQ(*read_meta_latest_block_hash(*db_), "");
  put(META_CF, META_LATEST_BLOCK_HASH, "");
  EXPECT_EQ(*read_meta_latest_block_hash(*db_), "");
  put(META_CF, META_LATEST_BLOCK_HASH, Bytes{0xff, 0xfe});
  EXPECT_FALSE(read_meta_latest_block_hash(*db_));

  EXPECT_FALSE(read_cf_value(nullptr, *db_, "k"));
  EXPECT_EQ(accounts_cf_not_found_error(), "Column family 'accounts' not found");
}

TEST(AccountValueDecoder, Cases) {
  Bytes balance(16, 0);
  balance[8] = 1;  // 2^64
  auto with = [&](Bytes tail) {
    Bytes v = balance;
    v.insert(v.end(), tail.begin(), tail.end());
    return std::optional<Bytes>(v);
  };
  EXPECT_FALSE(decode_account_value(std::nullopt));
  EXPECT_FALSE(decode_account_value(Bytes(15, 0)));
  EXPECT_FALSE(decode_account_value(with({})));  // no tag byte
  auto no_data = decode_account_value(with({0}));
  ASSERT_TRUE(no_data);
  EXPECT_EQ(no_data->balance, static_cast<u128>(1) << 64);
  EXPECT_FALSE(no_data->storage);
  auto empty = decode_account_value(with({1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->storage, Bytes{});
  EXPECT_FALSE(decode_account_value(with({2})));
  EXPECT_FALSE(decode_account_value(with({1, 5, 0, 0, 0, 0, 0, 0, 0, 'a'})));
  EXPECT_TRUE(decode_account_value(with({0, 9, 9})));  // trailing bytes ignored
}

TEST(BlockKeys, ParseBlockKey) {
  auto parse = [](std::string_view k) { return parse_block_key(as_bytes(k)); };
  EXPECT_EQ(parse_block_key(be8(300)), 300u);
  EXPECT_EQ(parse("block_123"), 123u);
  EXPECT_EQ(parse("block_12"), read_be8(as_bytes("block_12")));  // any 8-byte key is big-endian
  EXPECT_EQ(parse("+7"), 7u);
  EXPECT_FALSE(parse("latest_block"));
  EXPECT_FALSE(parse("latest_block_hash"));
  EXPECT_FALSE(parse("block_"));
  EXPECT_FALSE(parse("12a"));
  EXPECT_EQ(pending_commit_key(42), "commit_42");
  EXPECT_EQ(parse_pending_commit_key("commit_42"), 42u);
  EXPECT_FALSE(parse_pending_commit_key("commit_042"));
  EXPECT_FALSE(parse_pending_commit_key("commit_+4"));
}

}  // namespace
}  // namespace velta::storage
