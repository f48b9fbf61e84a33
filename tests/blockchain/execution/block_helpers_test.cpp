#include "blockchain/execution/block_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "blockchain/stored_block.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

TEST(ActivationSwitches, NumberReaders) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t staking;                    // kNeverSlot: never
    std::optional<std::uint64_t> published;  // nullopt: unset
  };
  const Case cases[] = {
      {std::nullopt, kNeverSlot, std::nullopt},
      {" 100 ", 100, std::nullopt},
      {"100", 100, 100},
      {"+5", 5, 5},
      {"-5", kNeverSlot, std::nullopt},
      {"abc", kNeverSlot, std::nullopt},
      {"", kNeverSlot, std::nullopt},
      {"18446744073709551615", kNeverSlot, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", kNeverSlot, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(parse_staking_activation_slot(c.value), c.staking) << label;
    EXPECT_EQ(parse_published_schedule_slot(c.value), c.published) << label;
  }
  test_support::ScopedEnv env{{kStakingActivationVar, " 7 "}, {kPublishedScheduleVar, "+9"}};
  EXPECT_EQ(staking_atomic_activation_slot(), 7u);
  EXPECT_EQ(published_leader_schedule_from_slot(), 9u);
}

TEST(TransactionHash, IsTheCanonicalHashBytes) {
  transaction::Transaction call;
  call.transaction_type = transaction::TransactionType::ContractCall;
  transaction::Transaction transfer = call;
  transfer.transaction_type = transaction::TransactionType::Transfer;
  EXPECT_NE(transaction_hash(call), transaction_hash(transfer));
  EXPECT_EQ(util::hex_encode(transaction_hash(call)), transaction::canonical_tx_hash(call));
  transaction::Transaction evm = transfer;
  evm.transaction_type = transaction::TransactionType::EvmTransfer;
  EXPECT_EQ(util::hex_encode(transaction_hash(evm)), transaction::canonical_tx_hash(evm));
}

TEST(DecodeVotePayload, NeedsFortyEightBytes) {
  Bytes payload(60, 0);
  payload[0] = 0x2A;
  payload[8] = 0xAB;
  payload[40] = 1;
  EXPECT_FALSE(decode_vote_payload(ByteView(payload).first(47)).has_value());
  auto vote = decode_vote_payload(payload);
  ASSERT_TRUE(vote.has_value());
  EXPECT_EQ(vote->slot, 42u);
  EXPECT_EQ(vote->block_hash[0], 0xAB);
  EXPECT_EQ(vote->trailer, 1u);
}

TEST(RecentBlockhashJson, PlusSignInAPairIsRefused) {
  // The transaction record's own reader holds: "+f" is not a hex pair.
  transaction::Transaction tx;
  std::string json;
  transaction::write_transaction_json(tx, json);
  const std::string zeros(64, '0');
  const auto at = json.find(zeros);
  ASSERT_NE(at, std::string::npos);
  std::string plus = json;
  plus.replace(at, 2, "+f");
  EXPECT_FALSE(transaction::transaction_from_json(plus).has_value());
  std::string upper = json;
  upper.replace(at, 64, std::string(64, 'F'));
  auto parsed = transaction::transaction_from_json(upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->recent_blockhash[31], 0xFF);
}

class BlockHelpersDbTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = storage::testing::open_main(dir_); }
  void TearDown() override { storage::testing::close_main(db_); }
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
};

TEST_F(BlockHelpersDbTest, LeaderScheduleKeyIsLittleEndian) {
  auto cf = db_->db().cf(storage::LEADER_SCHEDULE_CF);
  ASSERT_TRUE(db_->db().put(cf, storage::le8(5), "leader-five"));
  ASSERT_TRUE(db_->db().put(cf, storage::be8(6), "leader-six"));
  ASSERT_TRUE(db_->db().put(cf, storage::le8(7), Bytes{0xFF, 0xFE}));
  EXPECT_EQ(read_leader_schedule_entry(*db_, 5), "leader-five");
  EXPECT_EQ(read_leader_schedule_entry(*db_, 6), std::nullopt);
  EXPECT_EQ(read_leader_schedule_entry(*db_, 7), std::nullopt);
  EXPECT_EQ(read_leader_schedule_entry(*db_, 8), std::nullopt);
}

TEST_F(BlockHelpersDbTest, LoadBlockByIndexReadsTheBigEndianHeight) {
  Block b = storage::testing::make_block(3, "hash3");
  ASSERT_TRUE(db_->db().put(db_->db().cf(storage::BLOCKS_CF), storage::be8(3), storage::testing::encode(b)));
  auto hit = load_block_by_index(*db_, 3);
  ASSERT_TRUE(hit.has_value());
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->hash, "hash3");
  auto miss = load_block_by_index(*db_, 4);
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->has_value());
}

TEST(RegisterBlockInDedupWindow, FirstEntryStaysAndEvictionBounds) {
  AncestorTxCache cache;
  Block b;
  b.hash = "h1";
  b.previous_hash = "h0";
  b.slot = 4;
  b.transactions.resize(1);
  register_block_in_dedup_window(b, cache);
  Block again = b;
  again.slot = 99;
  register_block_in_dedup_window(again, cache);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("h1")->slot, 4u);
  EXPECT_EQ(cache.get("h1")->tx_hashes, std::vector<Hash32>{transaction_hash(b.transactions[0])});

  Block stub = b;
  stub.hash = "stub";
  stub.is_snapshot_stub = true;
  register_block_in_dedup_window(stub, cache);
  Block unnamed = b;
  unnamed.hash.clear();
  register_block_in_dedup_window(unnamed, cache);
  EXPECT_EQ(cache.size(), 1u);

  auto fill_to = [&](std::size_t n) {
    for (std::size_t i = cache.size(); cache.size() < n; ++i) {
      Block x;
      x.hash = "fill" + std::to_string(i);
      register_block_in_dedup_window(x, cache);
    }
  };
  fill_to(16'383);
  Block next;
  next.hash = "next";
  register_block_in_dedup_window(next, cache);
  EXPECT_EQ(cache.size(), 16'384u);
  Block more;
  more.hash = "more";
  register_block_in_dedup_window(more, cache);
  EXPECT_EQ(cache.size(), 12'289u);
}

TEST(PublishAccountUpdate, DroppedWithoutSinkThenDelivered) {
  publish_account_update("a", "t", 1, 2);  // no sink: nothing happens
  static std::vector<AccountUpdateEvent> seen;
  set_account_update_sink([](const AccountUpdateEvent& e) { seen.push_back(e); });
  publish_account_update("acct", "target", 5, 9);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].account, "acct");
  EXPECT_EQ(seen[0].target, "target");
  EXPECT_EQ(seen[0].balance, 5u);
  EXPECT_EQ(seen[0].slot, 9u);
}

}  // namespace
}  // namespace velta::blockchain
