// The transaction log records: the golden record and keys of a transfer, the order of the
// writes, amounts beyond 64 bits, and a store without the family.
#include "storage/transaction_logs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace velta::storage {
namespace {

blockchain::Block log_block(std::vector<blockchain::Transaction> txs) {
  blockchain::Block b;
  b.slot = 42;
  b.index = 7;
  b.hash = "blockhash";
  b.timestamp = 1'700'000'000;
  b.transactions = std::move(txs);
  return b;
}

blockchain::Transaction log_tx(std::string hash, transaction::TransactionType type = transaction::TransactionType::Transfer) {
  blockchain::Transaction tx;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 1'000;
  tx.fee = 5;
  tx.tx_hash = std::move(hash);
  tx.transaction_type = type;
  return tx;
}

std::vector<std::string> stored_log_keys(Store& db) {
  std::vector<std::string> keys;
  auto cursor = db.cursor(db.cf(TRANSACTION_LOGS_CF));
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) keys.emplace_back(cursor.key_text());
  return keys;
}

TEST(TransactionLogs, TransferAtSlot42IsStoredUnderBothKeys) {
  test_support::TempDir dir("velta-tx-logs");
  const std::string_view families[] = {"default", TRANSACTION_LOGS_CF};
  auto db = Store::open(dir.sub("db"), families).value();
  const auto block = log_block({log_tx("h1")});
  write_transaction_logs(*db, block);
  const std::string golden =
      R"({"amount":1000,"block_hash":"blockhash","block_index":7,"fee":5,"from":"alice","slot":42,)"
      R"("status":"confirmed","timestamp":1700000000,"to":"bob","type":"Transfer"})";
  for (const char* key : {"sig:h1", "slot:42:h1"}) {
    auto value = db->get(db->cf(TRANSACTION_LOGS_CF), key);
    ASSERT_TRUE(value && *value) << key;
    EXPECT_EQ(std::string((*value)->begin(), (*value)->end()), golden) << key;
  }
}

TEST(TransactionLogs, TwoTransactionsWriteFourKeysAndAmountsKeepEveryDigit) {
  auto big = log_tx("h2", transaction::TransactionType::EvmContract);
  big.amount = (u128{1} << 64) + 5;  // above 2^64 - 1
  big.to.clear();
  const auto block = log_block({log_tx("h1"), big});
  EXPECT_EQ(transaction_log_hash_key(big), "sig:h2");
  EXPECT_EQ(transaction_log_slot_key(block, big), "slot:42:h2");
  EXPECT_EQ(transaction_log_record(block, big).substr(0, 30), R"({"amount":18446744073709551621)");
  EXPECT_NE(transaction_log_record(block, big).find(R"("to":"","type":"EvmContract"})"), std::string::npos);

  test_support::TempDir dir("velta-tx-logs");
  const std::string_view families[] = {"default", TRANSACTION_LOGS_CF};
  auto db = Store::open(dir.sub("db"), families).value();
  std::vector<std::string> order;
  for (const auto& [key, record] : transaction_log_writes(block)) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"sig:h1", "slot:42:h1", "sig:h2", "slot:42:h2"}));
  write_transaction_logs(*db, block);
  EXPECT_EQ(stored_log_keys(*db), (std::vector<std::string>{"sig:h1", "sig:h2", "slot:42:h1", "slot:42:h2"}));
}

TEST(TransactionLogs, NothingIsWrittenWithoutTheFamily) {
  test_support::TempDir dir("velta-tx-logs");
  const std::string_view families[] = {"default", BLOCKS_CF};
  auto db = Store::open(dir.sub("db"), families).value();
  write_transaction_logs(*db, log_block({log_tx("h1")}));
  EXPECT_FALSE(db->has_cf(TRANSACTION_LOGS_CF));
  EXPECT_TRUE(db->column_family_names().size() <= 2u);
}

}  // namespace
}  // namespace velta::storage
