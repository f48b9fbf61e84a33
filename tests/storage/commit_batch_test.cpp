#include "storage/commit_batch.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_ops.hpp"
#include "runtime/runtime.hpp"
#include "storage/confirmed_tx.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::storage {
namespace {

using testing::batch_operations;
using testing::BatchOp;
using testing::bytes_text;
using testing::TempDir;

std::shared_ptr<Store> open_store(const TempDir& dir, const std::string& name, std::vector<std::string_view> omit) {
  std::vector<std::string_view> families;
  for (auto f : MAIN_COLUMN_FAMILIES) {
    if (std::find(omit.begin(), omit.end(), f) == omit.end()) families.push_back(f);
  }
  auto store = Store::open(dir.sub(name), families);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

transaction::Transaction commit_tx(std::string signature) {
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 3;
  tx.timestamp = 77;
  tx.signature = std::move(signature);
  return tx;
}

BlockCommitInput full_input(std::shared_ptr<Store> db) {
  BlockCommitInput in;
  in.db = std::move(db);
  in.account_updates["acct"] = account::AccountData{5, std::nullopt};
  in.kv_updates = {{Bytes{'k', '1'}, Bytes{'v'}}, {Bytes{'k', '2'}, Bytes{}}};
  contract::Contract c;
  c.address = "contract1";
  in.contract_records = {c};
  in.block_hash = "h7";
  in.undo_key = "h7";
  in.undo_block = Bytes{'u'};
  in.state_delta = Bytes{'d'};
  in.index = 7;
  in.slot = 70;
  in.committed_hash = "h7";
  in.confirmed_transactions = std::vector<transaction::Transaction>{commit_tx("SigA")};
  in.durable_block = Bytes{'b'};
  return in;
}

TEST(CommitBatch, OperationsOfOneBlock) {
  TempDir dir;
  auto store = open_store(dir, "db", {});
  BlockCommitInput in = full_input(store);
  auto batch = persist_confirmed_transactions(in);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  const auto tx = commit_tx("SigA");
  const std::string key = transaction::canonical_tx_hash(tx);
  const std::string be7 = bytes_text(be8(7));
  const std::vector<BatchOp> expected = {
      {"accounts", "acct", bytes_text(*encode_account_data(in.account_updates["acct"]))},
      {"contract_kv", "k1", "v"},
      {"contract_kv", "k2", std::nullopt},
      {"contracts", "contract1", bytes_text(*codec::compact_encode(in.contract_records[0]))},
      {"undo_log", "h7", "u"},
      {"state_deltas", be7, "d"},
      {"meta_cf", "accounts_committed_slot", bytes_text(be8(70))},
      {"meta_cf", "accounts_committed_index", be7},
      {"meta_cf", "accounts_committed_hash", "h7"},
      {"confirmed_transactions", key, bytes_text(*transaction::encode_transaction_record(tx))},
      {"transaction_index", "SigA", key},
      {"transaction_index", "siga", key},
      {"transaction_index", "alice_77", key},
      {"transaction_index", "bob_77", key},
      {"transaction_index", "addr_alice_77", key},
      {"transaction_index", "addr_bob_77", key},
      {"blocks", be7, "b"},
      {"indexes", "blk_hash:h7", be7},
      {"blocks", "latest_block", "b"},
      {"meta_cf", "latest_block_index", be7},
      {"meta_cf", "latest_block_hash", "h7"},
  };
  EXPECT_EQ(batch_operations(*store, *batch), expected);
  EXPECT_EQ(encode_account_data(account::AccountData{5, std::nullopt})->size(), 17u);
  EXPECT_EQ(encode_account_data(account::AccountData{5, Bytes(3, 1)})->size(), 28u);

  // A latest block above this one keeps its pointers.
  ASSERT_TRUE(store->put(store->cf(META_CF), META_LATEST_BLOCK_INDEX, be8(9)));
  auto lower = persist_confirmed_transactions(in);
  ASSERT_TRUE(lower.has_value());
  const auto ops = batch_operations(*store, *lower);
  EXPECT_EQ(std::get<1>(ops.back()), "blk_hash:h7");
}

TEST(CommitBatch, MissingFamilies) {
  struct Case {
    std::string_view omitted;
    std::string expected;  // empty: the batch builds
    const char* log;
  };
  const Case cases[] = {
      {ACCOUNTS_CF, "Could not get accounts column family", nullptr},
      {STATE_DELTAS_CF, "missing state_deltas column family", nullptr},
      {CONFIRMED_TX_CF, "Missing CONFIRMED_TX_CF in atomic block commit", nullptr},
      {TRANSACTION_INDEX_CF, "Missing TRANSACTION_INDEX_CF in atomic block commit", nullptr},
      {BLOCKS_CF, "Missing BLOCKS_CF in atomic block commit", nullptr},
      {META_CF, "Missing META_CF in atomic block commit", nullptr},
      {CONTRACTS_CF, "CF 'contracts' not found", nullptr},
      {CONTRACT_KV_CF, "", "[CONTRACT_KV] CONTRACT_KV_CF missing  -  KV update dropped for key len=2"},
      {UNDO_LOG_CF, "", "[UNDO] UNDO_LOG_CF column family missing!"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    auto store = open_store(dir, "db" + std::to_string(n++), {c.omitted});
    test_support::CapturedLog log;
    auto batch = persist_confirmed_transactions(full_input(store));
    if (c.expected.empty()) {
      EXPECT_TRUE(batch.has_value()) << c.omitted;
      EXPECT_EQ(log.count(c.log), c.omitted == CONTRACT_KV_CF ? 2u : 1u) << c.omitted;
    } else {
      ASSERT_FALSE(batch.has_value()) << c.omitted;
      EXPECT_EQ(batch.error(), c.expected);
    }
  }
  // Without transactions and block, the families they need are not asked for.
  auto store = open_store(dir, "bare", {CONFIRMED_TX_CF, TRANSACTION_INDEX_CF, BLOCKS_CF});
  BlockCommitInput in = full_input(store);
  in.confirmed_transactions.reset();
  in.durable_block.reset();
  auto batch = persist_confirmed_transactions(in);
  ASSERT_TRUE(batch.has_value());
  for (const auto& op : batch_operations(*store, *batch)) EXPECT_NE(std::get<0>(op), "indexes");
}

TEST(CommitBatch, BuiltOnTheBlockingPool) {
  TempDir dir;
  auto store = open_store(dir, "db", {});
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"commit-batch-test", 1, 1}).value();
  auto batch = rt->block_on(build_block_commit_batch_blocking(full_input(store)));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->count(), 21u);
  EXPECT_FALSE(store->get(store->cf(BLOCKS_CF), be8(7))->has_value());  // nothing written
  rt.reset();
}

TEST(TransactionIndexEntries, SignatureForms) {
  TempDir dir;
  auto store = open_store(dir, "db", {});
  struct Case {
    std::string signature;
    std::size_t entries;
  };
  for (const Case& c : {Case{"abc", 5}, Case{"aBc", 6}, Case{"", 4}}) {
    WriteBatch batch;
    write_transaction_index_entries(batch, store->cf(TRANSACTION_INDEX_CF), commit_tx(c.signature), "k");
    EXPECT_EQ(batch.count(), c.entries) << c.signature;
  }
}

}  // namespace
}  // namespace velta::storage
