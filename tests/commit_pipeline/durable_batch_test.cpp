// The atomic state batch and the transaction-index batch, checked by what they put into a
// temporary database.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "account/account_data.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "transaction/canonical.hpp"
#include "commit_pipeline/durable_batch.hpp"
#include "commit_pipeline/pipeline_rig.hpp"

namespace velta::commit_pipeline {
namespace {

std::string key8(std::uint64_t n) {
  const auto bytes = storage::be8(n);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Every key of a family, in order.
std::vector<std::string> keys_of(const storage::Store& db, std::string_view cf) {
  std::vector<std::string> keys;
  storage::Cursor cursor = db.cursor(db.cf(cf));
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) keys.emplace_back(cursor.key_text());
  return keys;
}

struct DurableBatchTest : ::testing::Test {
  test_support::TempDir dir{"velta-durable-batch"};
  std::shared_ptr<storage::Database> database =
      storage::Database::initialize(dir.sub("main"), storage::DatabaseIdentity{"n", "p"}).value();
  storage::Store& db = database->db();
  blockchain::Block block = [] {
    blockchain::Block b;
    b.index = 5'000;
    b.slot = 6'000;
    b.hash = std::string(64, 'b');
    return b;
  }();

  void commit(WriteSet writes) {
    auto batch = build_state_batch(db, writes, block);
    ASSERT_TRUE(batch.has_value()) << batch.error().text;
    ASSERT_TRUE(db.write(*batch));
  }
};

TEST_F(DurableBatchTest, OneAccountWriteIsOnePutAndTheThreeMarkerKeys) {
  WriteSet writes;
  writes.accounts["alice"] = account::AccountData{42, Bytes{1, 2}};
  auto batch = build_state_batch(db, writes, block);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->count(), 4u);
  ASSERT_TRUE(db.write(*batch));
  EXPECT_EQ(keys_of(db, storage::ACCOUNTS_CF), std::vector<std::string>{"alice"});
  auto stored = db.get(db.cf(storage::ACCOUNTS_CF), "alice");
  EXPECT_EQ(account::decode_account_data_value("alice", **stored).value(), (account::AccountData{42, Bytes{1, 2}}));
  EXPECT_EQ(keys_of(db, storage::META_CF),
            (std::vector<std::string>{"accounts_committed_hash", "accounts_committed_index", "accounts_committed_slot"}));
  const auto slot_bytes = storage::be8(6'000);
  EXPECT_EQ(**db.get(db.cf(storage::META_CF), "accounts_committed_slot"), Bytes(slot_bytes.begin(), slot_bytes.end()));
  EXPECT_TRUE(keys_of(db, storage::STATE_DELTAS_CF).empty());
}

TEST_F(DurableBatchTest, EmptyContractValueDeletesTheKey) {
  ASSERT_TRUE(db.put(db.cf(storage::CONTRACT_KV_CF), "gone", "old"));
  WriteSet writes;
  writes.contract_kv = {{Bytes{'g', 'o', 'n', 'e'}, Bytes{}}, {Bytes{'k', 'e', 'p', 't'}, Bytes{'v'}}};
  commit(writes);
  EXPECT_EQ(keys_of(db, storage::CONTRACT_KV_CF), std::vector<std::string>{"kept"});
}

TEST_F(DurableBatchTest, WithoutTheContractFamilyTheAccountWritesStillCommit) {
  std::vector<std::string_view> families;
  for (auto name : storage::MAIN_COLUMN_FAMILIES) {
    if (name != storage::CONTRACT_KV_CF) families.push_back(name);
  }
  auto other = storage::Store::open(dir.sub("no-contract-kv"), families).value();
  WriteSet writes;
  writes.accounts["alice"] = account::AccountData{1, {}};
  writes.contract_kv = {{Bytes{'k'}, Bytes{'v'}}};
  auto batch = build_state_batch(*other, writes, block);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(other->write(*batch));
  EXPECT_EQ(keys_of(*other, storage::ACCOUNTS_CF), std::vector<std::string>{"alice"});
}

TEST_F(DurableBatchTest, BuildErrors) {
  std::vector<std::string_view> no_accounts;
  std::vector<std::string_view> no_deltas;
  for (auto name : storage::MAIN_COLUMN_FAMILIES) {
    if (name != storage::ACCOUNTS_CF) no_accounts.push_back(name);
    if (name != storage::STATE_DELTAS_CF) no_deltas.push_back(name);
  }
  WriteSet writes;
  writes.state_delta = Bytes{1};
  auto without_accounts = storage::Store::open(dir.sub("a"), no_accounts).value();
  auto a = build_state_batch(*without_accounts, writes, block);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, StateBatchError::Kind::AccountsFamilyMissing);
  EXPECT_EQ(a.error().text, "ACCOUNTS_CF not found");
  auto without_deltas = storage::Store::open(dir.sub("d"), no_deltas).value();
  auto d = build_state_batch(*without_deltas, writes, block);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, StateBatchError::Kind::StateDeltaWrite);
  EXPECT_EQ(d.error().text, "missing state_deltas column family");
}

TEST_F(DurableBatchTest, StateDeltaRetentionDeletesTheDeltaOneWindowBelow) {
  test_support::ScopedEnv env("VELTA_STATE_DELTA_RETENTION_BLOCKS", std::nullopt);
  ASSERT_TRUE(db.put(db.cf(storage::STATE_DELTAS_CF), key8(904), "old"));
  ASSERT_TRUE(db.put(db.cf(storage::STATE_DELTAS_CF), key8(905), "kept"));
  WriteSet writes;
  writes.state_delta = Bytes{9, 9};
  commit(writes);
  EXPECT_EQ(keys_of(db, storage::STATE_DELTAS_CF), (std::vector<std::string>{key8(905), key8(5'000)}));
}

TEST_F(DurableBatchTest, TransactionIndexKeys) {
  struct Case {
    const char* signature;
    std::vector<std::string> signature_keys;
  };
  const Case cases[] = {{"AbC", {"AbC", "abc"}}, {"abc", {"abc"}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    test_support::TempDir own{"velta-tx-index"};
    auto fresh = storage::Database::initialize(own.sub("main"), storage::DatabaseIdentity{"n", "p"}).value();
    transaction::Transaction tx = test::transfer("alice", "bob", 1, 0, 42);
    tx.signature = c.signature;
    blockchain::Block b = block;
    b.transactions = {tx};
    const TxIndexWrite written = write_transaction_index(fresh->db(), b, true);
    EXPECT_EQ(written.kind, TxIndexWrite::Kind::written);
    std::vector<std::string> expected = {"addr_alice_42", "addr_bob_42", "alice_42", "bob_42"};
    expected.insert(expected.end(), c.signature_keys.begin(), c.signature_keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys_of(fresh->db(), storage::TRANSACTION_INDEX_CF), expected);
    const std::string hash = canonical_tx_hash(tx);
    auto value = fresh->db().get(fresh->db().cf(storage::TRANSACTION_INDEX_CF), "addr_bob_42");
    EXPECT_EQ(**value, Bytes(hash.begin(), hash.end()));
    EXPECT_EQ(keys_of(fresh->db(), storage::CONFIRMED_TX_CF), std::vector<std::string>{hash});
  }
}

TEST_F(DurableBatchTest, TransactionIndexDeletesUnconfirmedCopiesOnBothPaths) {
  transaction::Transaction tx = test::transfer("alice", "bob", 1, 0);
  const std::string hash = canonical_tx_hash(tx);
  blockchain::Block b = block;
  b.transactions = {tx};
  for (bool require_unconfirmed : {false, true}) {
    SCOPED_TRACE(require_unconfirmed);
    ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), hash, "pending"));
    ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), "other", "pending"));
    EXPECT_EQ(write_transaction_index(db, b, require_unconfirmed).kind, TxIndexWrite::Kind::written);
    EXPECT_EQ(keys_of(db, storage::UNCONFIRMED_TX_CF), std::vector<std::string>{"other"});
  }
}

// A block the block store already indexed: only its unconfirmed copies go, nothing else.
TEST_F(DurableBatchTest, AlreadyIndexedBlockDropsOnlyItsUnconfirmedCopies) {
  transaction::Transaction tx = test::transfer("alice", "bob", 1, 0);
  blockchain::Block b = block;
  b.transactions = {tx};
  ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), canonical_tx_hash(tx), "pending"));
  ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), "other", "pending"));
  ASSERT_TRUE(delete_unconfirmed_transactions(db, b));
  EXPECT_EQ(keys_of(db, storage::UNCONFIRMED_TX_CF), std::vector<std::string>{"other"});
  EXPECT_TRUE(keys_of(db, storage::CONFIRMED_TX_CF).empty());
}

TEST_F(DurableBatchTest, TransactionIndexNeedsTheUnconfirmedFamilyOnlyOnTheApplyPath) {
  std::vector<std::string_view> families;
  for (auto name : storage::MAIN_COLUMN_FAMILIES) {
    if (name != storage::UNCONFIRMED_TX_CF) families.push_back(name);
  }
  auto other = storage::Store::open(dir.sub("no-unconfirmed"), families).value();
  blockchain::Block b = block;
  b.transactions = {test::transfer("alice", "bob", 1, 0)};
  EXPECT_EQ(write_transaction_index(*other, b, true).kind, TxIndexWrite::Kind::family_missing);
  EXPECT_TRUE(keys_of(*other, storage::CONFIRMED_TX_CF).empty());
  EXPECT_EQ(write_transaction_index(*other, b, false).kind, TxIndexWrite::Kind::written);
  EXPECT_EQ(keys_of(*other, storage::CONFIRMED_TX_CF).size(), 1u);
  EXPECT_EQ(keys_of(*other, storage::TRANSACTION_INDEX_CF).size(), 5u);
}

TEST_F(DurableBatchTest, DurableWriteThroughTheWriterOrDirectly) {
  boost::asio::io_context io{1};
  for (bool through_writer : {false, true}) {
    SCOPED_TRACE(through_writer);
    std::optional<storage::SpawnedDbWriter> writer;
    if (through_writer) writer.emplace(storage::spawn_db_writer(database));
    WriteSet writes;
    writes.accounts[through_writer ? "via-writer" : "direct"] = account::AccountData{1, {}};
    auto batch = build_state_batch(db, writes, block).value();
    const Status written = runtime::run_to_completion(
        io, write_state_batch_durably(std::move(batch), database->db_handle(), writer ? &writer->sender : nullptr));
    EXPECT_TRUE(written.has_value());
    if (writer) {
      writer->sender = storage::DbWriterSender();
      writer->task.join();
    }
  }
  EXPECT_EQ(keys_of(db, storage::ACCOUNTS_CF), (std::vector<std::string>{"direct", "via-writer"}));
}

}  // namespace
}  // namespace velta::commit_pipeline
