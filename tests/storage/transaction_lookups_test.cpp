#include "storage/transaction_lookups.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::storage {
namespace {

using transaction::Transaction;

Transaction sample_tx(const std::string& signature, std::uint64_t timestamp = 0) {
  Transaction tx;
  tx.signature = signature;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 5;
  tx.timestamp = timestamp;
  tx.last_valid_slot = 400;
  return tx;
}

Bytes record(const Transaction& tx) { return *transaction::encode_transaction_record(tx); }

std::string numbered(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, n);
  return buf;
}

class TransactionLookups : public ::testing::Test {
 protected:
  void TearDown() override { testing::close_main(db_); }
  Store& store() { return db_->db(); }
  void put(std::string_view family, BytesRef key, BytesRef value) {
    ASSERT_TRUE(store().put(store().cf(family), key, value));
  }

  testing::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_main(dir_);
};

TEST(TransactionLookupSettings, ScanLimit) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 2048}, {"10", 64},  {"50000", 20000}, {"abc", 2048},
               {"-5", 2048},         {"+300", 300}, {"+", 2048},      {"", 2048}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env("VELTA_RPC_TX_SCAN_BLOCK_LIMIT", c.value);
    EXPECT_EQ(tx_scan_block_limit(), c.expected) << c.value.value_or("unset");
  }
}

TEST_F(TransactionLookups, ConfirmedByKeyIndexThenNewestBlocks) {
  const Transaction keyed = sample_tx("sig-keyed");
  put(CONFIRMED_TX_CF, "sig-keyed", record(keyed));
  const Transaction indexed = sample_tx("sig-indexed");
  put(CONFIRMED_TX_CF, "stored-key", record(indexed));
  put(TRANSACTION_INDEX_CF, "sig-indexed", "stored-key");
  put(TRANSACTION_INDEX_CF, "dangling", "no-such-row");

  // 70 stored blocks (index 0 oldest), a text row after them and one undecodable row: every
  // row counts against the limit.
  Transaction old_tx = sample_tx("sig-old");
  Transaction new_tx = sample_tx("sig-new");
  new_tx.tx_hash = "hash-new";
  Transaction unhashed = sample_tx("sig-unhashed");
  unhashed.amount = 9;
  for (std::uint64_t i = 0; i < 70; ++i) {
    blockchain::Block b = testing::make_block(i, "h" + std::to_string(i), i);
    if (i == 0) b.transactions = {old_tx};
    if (i == 66) b.transactions = {sample_tx("other"), new_tx, unhashed};
    put(BLOCKS_CF, be8(i), testing::encode(b));
  }
  put(BLOCKS_CF, be8(70), Bytes{1, 2, 3});
  put(BLOCKS_CF, "latest_block", Bytes{9});

  EXPECT_EQ(find_confirmed_transaction(store(), "sig-keyed", 64), keyed);
  EXPECT_EQ(find_confirmed_transaction(store(), "sig-indexed", 64), indexed);
  EXPECT_EQ(find_confirmed_transaction(store(), "sig-new", 64), new_tx);
  EXPECT_EQ(find_confirmed_transaction(store(), "hash-new", 64), new_tx);
  EXPECT_EQ(find_confirmed_transaction(store(), transaction::canonical_tx_hash(unhashed), 64), unhashed);
  EXPECT_FALSE(find_confirmed_transaction(store(), "sig-old", 64));
  EXPECT_EQ(find_confirmed_transaction(store(), "sig-old", 72), old_tx);
  // Rows 70, "latest_block" and 69..66 are six rows.
  EXPECT_FALSE(find_confirmed_transaction(store(), "sig-new", 5));
  EXPECT_EQ(find_confirmed_transaction(store(), "sig-new", 6), new_tx);
  EXPECT_FALSE(find_confirmed_transaction(store(), "dangling", 64));
}

TEST_F(TransactionLookups, PendingByKeyFabricThenFirstRows) {
  const Transaction keyed = sample_tx("sig-keyed");
  put(UNCONFIRMED_TX_CF, "sig-keyed", record(keyed));
  int snapshots = 0;
  const Transaction laned = sample_tx("sig-lane");
  PendingSnapshot fabric = [&] {
    ++snapshots;
    return std::vector<Transaction>{sample_tx("x"), laned};
  };
  EXPECT_EQ(find_pending_transaction(store(), "sig-keyed", fabric), keyed);
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(find_pending_transaction(store(), "sig-lane", fabric), laned);
  EXPECT_EQ(snapshots, 1);
  EXPECT_FALSE(find_pending_transaction(store(), "sig-lane", PendingSnapshot()));

  // Rows "k00000".. sort before "sig-keyed": row 4,096 is read, row 4,097 is not.
  WriteBatch batch;
  ColumnFamily cf = store().cf(UNCONFIRMED_TX_CF);
  for (int i = 0; i < 4097; ++i) batch.put(cf, numbered("k", i), record(sample_tx(numbered("row-", i))));
  batch.put(cf, "k00010-bad", Bytes{1});
  ASSERT_TRUE(store().write(batch));
  EXPECT_EQ(find_pending_transaction(store(), "row-04094", {}), sample_tx("row-04094"));
  EXPECT_FALSE(find_pending_transaction(store(), "row-04095", {}));
  EXPECT_FALSE(find_pending_transaction(store(), "row-04096", {}));
}

std::vector<std::string> signatures(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["signature"]);
  return out;
}

TEST_F(TransactionLookups, SignaturesForAddress) {
  auto confirm = [&](const Transaction& tx) { put(CONFIRMED_TX_CF, "key-" + tx.signature, record(tx)); };
  Transaction a = sample_tx("a", 100);
  Transaction b = sample_tx("b", 250);
  Transaction c = sample_tx("c", 0);
  c.last_valid_slot = 40;
  Transaction d = sample_tx("d", 150);
  for (const auto& tx : {a, b, c, d}) confirm(tx);
  put(TRANSACTION_INDEX_CF, "addr_X_100", "key-a");
  put(TRANSACTION_INDEX_CF, "X_100", "key-a");  // the same value under the other prefix
  put(TRANSACTION_INDEX_CF, "X_300", "key-c");
  put(TRANSACTION_INDEX_CF, "addr_X_tail", "key-b");  // ordered by its timestamp, 250
  put(TRANSACTION_INDEX_CF, "addr_X_200", "key-d");
  put(TRANSACTION_INDEX_CF, "X_400", "missing");     // no confirmed row: skipped
  put(TRANSACTION_INDEX_CF, "addr_XY_999", "key-a");  // another address

  const auto all = list_signatures_for_address(store(), "X", std::nullopt, std::nullopt, 10);
  EXPECT_EQ(signatures(all), (std::vector<std::string>{"c", "b", "d", "a"}));
  EXPECT_EQ(all[0], (nlohmann::json{{"blockTime", nullptr},
                                    {"confirmationStatus", "finalized"},
                                    {"err", nullptr},
                                    {"memo", nullptr},
                                    {"signature", "c"},
                                    {"slot", 0}}));
  EXPECT_EQ(all[1]["slot"], 300);

  const struct {
    std::optional<std::string_view> before, until;
    std::size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, 2, {"c", "b"}},
      {"b", std::nullopt, 10, {"d", "a"}},
      {"nope", std::nullopt, 10, {}},
      {"c", "b", 10, {}},
      {std::nullopt, "d", 10, {"c", "b"}},
      {std::nullopt, std::nullopt, 0, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(signatures(list_signatures_for_address(store(), "X", k.before, k.until, k.limit)), k.expected)
        << k.before.value_or("-") << " " << k.until.value_or("-") << " " << k.limit;
  }
  EXPECT_TRUE(list_signatures_for_address(store(), "", std::nullopt, std::nullopt, 10).empty());
}

TEST_F(TransactionLookups, SignaturesReadABoundedNumberOfRowsPerPrefix) {
  put(CONFIRMED_TX_CF, "key-a", record(sample_tx("a", 1)));
  put(CONFIRMED_TX_CF, "key-z", record(sample_tx("z", 2)));
  WriteBatch batch;
  ColumnFamily index = store().cf(TRANSACTION_INDEX_CF);
  for (int i = 0; i < static_cast<int>(kAddressIndexRowsPerPrefix); ++i) batch.put(index, numbered("addr_X_", i), "key-a");
  batch.put(index, "addr_X_zz", "key-z");  // the row after the bound
  batch.put(index, "X_5", "key-z");        // the second prefix has a bound of its own
  ASSERT_TRUE(store().write(batch));
  EXPECT_EQ(signatures(list_signatures_for_address(store(), "X", std::nullopt, std::nullopt, 10)),
            (std::vector<std::string>{"z", "a"}));
  ASSERT_TRUE(store().del(index, "X_5"));
  EXPECT_EQ(signatures(list_signatures_for_address(store(), "X", std::nullopt, std::nullopt, 10)),
            (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace velta::storage
