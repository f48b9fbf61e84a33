// Block execution's bindings to the node: the recent-blockhash rule over the chain and the
// database, account loads through the account store, the stored staking digest.
#include "blockchain/execution/node_execution_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "account/account_caches.hpp"
#include "blockchain/block_compact.hpp"
#include "codec/compact.hpp"
#include "crypto/blake3.hpp"
#include "runtime/testing.hpp"
#include "staking/stake_records.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;

std::string node_services_hash(std::uint64_t n) { return fmt::format("{:064x}", 0xbee0000 + n); }

class NodeExecutionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account::ACCOUNTS().clear();
    db_ = storage::testing::open_main(dir_);
  }
  void TearDown() override {
    account::ACCOUNTS().clear();
    storage::testing::close_main(db_);
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
};

TEST_F(NodeExecutionServicesTest, RecentBlockhashAnchorsInTheChainThenTheDatabase) {
  Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 1;
  tx.fee = 5'000;
  tx.last_valid_slot = 100 + 5'000;  // far beyond the admission window: allowed inside a block
  auto anchor = util::hex_decode(node_services_hash(7));
  std::copy(anchor->begin(), anchor->end(), tx.recent_blockhash.begin());

  Blockchain chain;
  Block anchor_block;
  anchor_block.index = 7;
  anchor_block.slot = 90;
  anchor_block.hash = node_services_hash(7);
  chain.chain.push_back(anchor_block);
  EXPECT_TRUE(validate_block_tx_recent_blockhash(tx, 100, &chain, *db_));

  // Without a chain the stored copy answers; its slot decides.
  anchor_block.slot = 150;
  ASSERT_TRUE(db_->db().put(db_->db().cf(storage::BLOCKS_CF), storage::be8(7), *encode_block_record(anchor_block)));
  auto future = validate_block_tx_recent_blockhash(tx, 100, nullptr, *db_);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().text(), "tx recent_blockhash anchor_slot 150 is in the future of current_slot 100");

  tx.recent_blockhash[31] ^= 1;
  auto unknown = validate_block_tx_recent_blockhash(tx, 100, &chain, *db_);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("is not a known canonical block"), std::string::npos);
}

TEST_F(NodeExecutionServicesTest, AccountLoadsGoThroughTheAccountStore) {
  auto accounts = db_->db().cf(storage::ACCOUNTS_CF);
  ASSERT_TRUE(db_->db().put(accounts, "stored", *codec::compact_encode(account::AccountData{42, Bytes{1, 2}})));
  ASSERT_TRUE(db_->db().put(accounts, "garbled", "\x01"));
  auto load = [this](std::string key) { return runtime::run_to_completion(load_account_for_execution(key, db_)); };
  EXPECT_EQ(*load("stored"), (AccountDelta{42, Bytes{1, 2}}));
  EXPECT_EQ(*load("never-stored"), (AccountDelta{0, std::nullopt}));
  EXPECT_FALSE(load("garbled").has_value());
  EXPECT_FALSE(account::ACCOUNTS().contains("garbled"));
}

TEST_F(NodeExecutionServicesTest, StakingDigestOverTheStoredTotals) {
  auto digest_of = [](const std::vector<std::pair<staking::PublicKey, std::uint64_t>>& entries) {
    Bytes preimage;
    auto append = [&preimage](ByteView b) { preimage.insert(preimage.end(), b.begin(), b.end()); };
    append(ByteView(reinterpret_cast<const std::uint8_t*>("VELTA_STAKE_TABLE_V1"), 20));
    append(storage::le8(entries.size()));
    for (const auto& [key, stake] : entries) {
      append(key);
      append(storage::le8(stake));
    }
    return crypto::blake3(preimage);
  };
  EXPECT_EQ(*staking_state_digest(*db_), digest_of({}));

  staking::PublicKey low{};
  staking::PublicKey high{};
  low.fill(0x01);
  high.fill(0xF0);
  staking::PublicKey idle{};
  idle.fill(0x33);
  auto stakes = db_->db().cf(storage::STAKE_CF);
  auto total_key = [](const staking::PublicKey& k) { return "val_total:" + util::base58_encode(k); };
  ASSERT_TRUE(db_->db().put(stakes, total_key(high), storage::le8(5)));
  ASSERT_TRUE(db_->db().put(stakes, total_key(low), storage::le8(9)));
  ASSERT_TRUE(db_->db().put(stakes, total_key(idle), storage::le8(0)));
  ASSERT_TRUE(db_->db().put(stakes, "val_total:not-a-key", storage::le8(3)));
  ASSERT_TRUE(db_->db().put(stakes, "deleg:x:y", "other rows are not read"));
  test_support::CapturedLog log;
  EXPECT_EQ(*staking_state_digest(*db_), digest_of({{low, 9}, {high, 5}}));
  EXPECT_TRUE(log.contains("Ignoring malformed replicated validator total for not-a-key"));
}

}  // namespace
}  // namespace velta::blockchain

namespace velta::blockchain {
namespace {

// EVM wrappers go to the check the ingress gives; other transactions keep the native rule.
TEST(NodeExecutionServicesEvm, WrappersAreVerifiedByTheGivenCheck) {
  BlockExecutionServices services = node_block_execution_services(nullptr, nullptr);
  transaction::Transaction wrapper;
  wrapper.transaction_type = transaction::TransactionType::EvmContract;
  wrapper.signature = "0xabc";
  set_evm_wrapper_check([](const transaction::Transaction& tx) -> Status {
    if (tx.signature == "0xabc") return {};
    return Err(std::string("evm tx-hash mismatch"));
  });
  EXPECT_TRUE(services.verify_transaction(wrapper, 1));
  wrapper.transaction_type = transaction::TransactionType::EvmTransfer;
  EXPECT_TRUE(services.verify_transaction(wrapper, 1));
  wrapper.signature = "0xdef";
  auto refused = services.verify_transaction(wrapper, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("evm tx-hash mismatch"), std::string::npos);
  // A native transfer with the same fields is still held to its own signature.
  wrapper.transaction_type = transaction::TransactionType::Transfer;
  wrapper.signature = "0xabc";
  EXPECT_FALSE(services.verify_transaction(wrapper, 1));
}

}  // namespace
}  // namespace velta::blockchain
