// The start-up readmission of stored unconfirmed transactions over a temporary database.
#include "startup/unconfirmed_recovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "blockchain/block_compact.hpp"
#include "blockchain/state/tx_dedup_window.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;

transaction::Transaction recovery_tx(const std::string& name) {
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = "sender";
  tx.to = "recipient-" + name;
  tx.amount = 10;
  tx.fee = 5'000;
  tx.signature = "sig-" + name;
  tx.tx_hash = transaction::canonical_tx_hash(tx);
  return tx;
}

// The fake admission: accepts unless the signature is listed with a refusal text.
runtime::Task<Status> recovery_readmit(transaction::Transaction tx, std::vector<transaction::Transaction>* seen,
                                       const std::map<std::string, std::string>* refusals) {
  seen->push_back(tx);
  if (auto it = refusals->find(tx.signature); it != refusals->end()) co_return Err(it->second);
  co_return Status{};
}

class UnconfirmedRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = storage::Database::initialize((dir_.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
  }
  storage::Store& store() { return db_->db(); }

  void store_unconfirmed(const transaction::Transaction& tx) {
    ASSERT_TRUE(store().put(store().cf(storage::UNCONFIRMED_TX_CF), tx.tx_hash,
                            transaction::encode_transaction_record(tx).value()));
  }
  void store_block(std::uint64_t index, std::uint64_t slot, std::vector<transaction::Transaction> txs) {
    blockchain::Block block;
    block.index = index;
    block.slot = slot;
    block.hash = fmt::format("{:064x}", index);
    block.transactions = std::move(txs);
    ASSERT_TRUE(store().put(store().cf(storage::BLOCKS_CF), storage::be8(index),
                            blockchain::encode_block_record(block).value()));
  }
  std::set<std::string> unconfirmed_keys() {
    std::set<std::string> keys;
    storage::Cursor cursor = store().cursor(store().cf(storage::UNCONFIRMED_TX_CF));
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) keys.emplace(cursor.key_text());
    return keys;
  }
  Result<UnconfirmedRecovery> recover() {
    StoredTxReadmission readmit = [this](transaction::Transaction tx) {
      return recovery_readmit(std::move(tx), &seen_, &refusals_);
    };
    return runtime::run_to_completion(readmit_unconfirmed_transactions(db_, std::move(readmit)));
  }

  TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::vector<transaction::Transaction> seen_;
  std::map<std::string, std::string> refusals_;
};

TEST_F(UnconfirmedRecoveryTest, ReadmitsWhatNoBlockHoldsAndRemovesTheRest) {
  const auto pending = recovery_tx("pending");
  const auto refused = recovery_tx("refused");
  const auto confirmed = recovery_tx("confirmed");
  const auto in_newest = recovery_tx("in-newest");
  const auto at_window_edge = recovery_tx("at-window-edge");
  const auto beyond_window = recovery_tx("beyond-window");
  for (const auto* tx : {&pending, &refused, &confirmed, &in_newest, &at_window_edge, &beyond_window}) {
    store_unconfirmed(*tx);
  }
  ASSERT_TRUE(store().put(store().cf(storage::UNCONFIRMED_TX_CF), "garbled", std::string_view("\xff\x01")));
  ASSERT_TRUE(store().put(store().cf(storage::CONFIRMED_TX_CF), confirmed.tx_hash,
                          transaction::encode_transaction_record(confirmed).value()));
  // Only blocks inside the de-duplication window below the newest one are searched.
  const std::uint64_t newest = 10'000;
  store_block(1, newest - blockchain::kDedupWindowSlots - 1, {beyond_window});
  store_block(2, newest - blockchain::kDedupWindowSlots, {at_window_edge});
  store_block(3, newest, {recovery_tx("other"), in_newest});
  refusals_[refused.signature] = "Sender has insufficient funds (have 0, need 5010)";

  CapturedLog log;
  auto counts = recover();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->readmitted, 2u);
  EXPECT_EQ(counts->in_block, 3u);
  EXPECT_EQ(counts->refused, 1u);
  EXPECT_EQ(counts->unreadable, 1u);

  std::set<std::string> offered;
  for (const auto& tx : seen_) {
    offered.insert(tx.signature);
    if (tx.signature == pending.signature) {
      EXPECT_EQ(tx, pending);  // handed over as stored
    }
  }
  EXPECT_EQ(offered, (std::set<std::string>{pending.signature, refused.signature, beyond_window.signature}));
  EXPECT_EQ(unconfirmed_keys(), (std::set<std::string>{pending.tx_hash, beyond_window.tx_hash}));
  EXPECT_TRUE(log.contains("[STARTUP] Stored unconfirmed transaction " + refused.tx_hash +
                           " (sig=sig-refused) refused: Sender has insufficient funds (have 0, need 5010)"));
  EXPECT_TRUE(log.contains("[STARTUP] Stored unconfirmed transaction garbled removed: it does not decode"));
  EXPECT_EQ(log.count("[STARTUP] Unconfirmed transactions recovered: 2 re-admitted, 5 removed (3 already in a "
                      "block, 1 refused, 1 unreadable)"),
            1u);

  // A second start finds only what was re-admitted.
  seen_.clear();
  auto again = recover();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readmitted, 2u);
  EXPECT_EQ(again->removed(), 0u);
}

TEST_F(UnconfirmedRecoveryTest, NothingStoredStillReportsBothCounts) {
  CapturedLog log;
  auto counts = recover();
  ASSERT_TRUE(counts);
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(log.contains("[STARTUP] Unconfirmed transactions recovered: 0 re-admitted, 0 removed"));
}

}  // namespace
}  // namespace velta::startup
