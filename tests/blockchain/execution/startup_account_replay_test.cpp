// The start-up account replay driving real block execution: a temporary main database with a
// few blocks of transfers beyond the account commit marker.
#include <gtest/gtest.h>

#include <map>

#include "account/account_caches.hpp"
#include "account/account_loader.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/ledger_replay.hpp"
#include "blockchain/state/state_flags.hpp"
#include "codec/compact.hpp"
#include "runtime/testing.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

constexpr u128 kAliceFunds = 1'000'000;

std::string replay_block_hash(std::uint64_t n) { return fmt::format("{:064x}", 0xacc0000 + n); }

runtime::Task<Result<AccountDelta, BlockchainError>> producer_load(const std::map<std::string, u128>* balances,
                                                                   std::string address) {
  auto it = balances->find(address);
  co_return AccountDelta{it == balances->end() ? 0 : it->second, std::nullopt};
}

void clear_account_store_caches() {
  account::ACCOUNTS().clear();
  account::clear_account_caches();
  account::DIRTY_ACCOUNTS().clear();
  account::ACCOUNT_LRU().clear();
}

class StartupAccountReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_account_store_caches();
    BURN_ACCOUNTED_BLOCKS().clear();
    mark_account_state_trusted("test");
    take_emergency_resync_request();
    db_ = storage::testing::open_main(dir_);
    produced_["alice"] = kAliceFunds;
    auto funds = codec::compact_encode(account::AccountData{kAliceFunds, std::nullopt});
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::ACCOUNTS_CF), "alice", *funds));

    Block genesis;
    genesis.hash = replay_block_hash(0);
    genesis.state_root = std::string(64, '0');
    blocks_.push_back(genesis);
  }
  void TearDown() override {
    clear_account_store_caches();
    mark_account_state_trusted("test");
    take_emergency_resync_request();
    storage::testing::close_main(db_);
  }

  Transaction transfer(std::string from, std::string to, u128 amount) {
    Transaction tx;
    tx.transaction_type = TransactionType::Transfer;
    tx.from = std::move(from);
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = 5'000;
    tx.last_valid_slot = 1'000;
    auto anchor = util::hex_decode(replay_block_hash(0));
    std::copy(anchor->begin(), anchor->end(), tx.recent_blockhash.begin());
    return tx;
  }

  // Appends a block at slot 10 * index and declares the root its execution gives, executing it
  // against the balances produced so far.
  void produce(std::vector<Transaction> transactions) {
    Block block;
    block.index = blocks_.size();
    block.slot = 10 * block.index;
    block.hash = replay_block_hash(block.index);
    block.previous_hash = blocks_.back().hash;
    block.leader_pubkey = "leader";
    block.transactions = std::move(transactions);
    BlockExecutionServices producer;
    producer.database = db_;
    producer.load_account = [this](std::string a) { return producer_load(&produced_, std::move(a)); };
    producer.validate_recent_blockhash = [](const Transaction&, std::uint64_t, const Blockchain*) -> BlockchainStatus {
      return {};
    };
    producer.verify_transaction = [](const Transaction&, std::uint64_t) -> BlockchainStatus { return {}; };
    producer.staking_state_digest = [](const storage::Database&) -> Result<Hash32, BlockchainError> { return Hash32{}; };
    producer.dedup_cache = &producer_window_;
    BlockExecutionOptions options;
    options.parent = &blocks_.back();
    options.pre_verified = true;
    auto result = runtime::run_to_completion(execute_block_transactions(block, options, producer));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    for (const auto& [key, data] : result->accounts) produced_[key] = data.balance;
    block.state_root = result->state_root;
    blocks_.push_back(std::move(block));
  }

  void store_blocks() {
    for (const auto& block : blocks_) {
      ASSERT_TRUE(db_->db().put(db_->db().cf(storage::BLOCKS_CF), storage::be8(block.index),
                                *encode_block_record(block)));
    }
  }
  void put_marker(std::uint64_t slot) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::META_CF), storage::META_ACCOUNTS_COMMITTED_SLOT, storage::be8(slot)));
  }

  Status replay() {
    LedgerReplaySources sources;
    sources.database = db_;
    sources.execute_block = startup_replay_block_executor(db_, chain_);
    return runtime::run_to_completion(replay_ledger_from(sources, chain_));
  }

  u128 stored_balance(const std::string& key) {
    auto stored = db_->db().get(db_->db().cf(storage::ACCOUNTS_CF), key);
    if (!stored || !*stored) return 0;
    return codec::compact_decode<account::AccountData>(**stored)->balance;
  }
  bool has_delta(std::uint64_t index) {
    return db_->db().get(db_->db().cf(storage::STATE_DELTAS_CF), storage::be8(index))->has_value();
  }

  test_support::ScopedEnv env_{{"VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY", "1"},
                               {"VELTA_STARTUP_ACCOUNT_REBUILD", std::nullopt},
                               {"VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", std::nullopt},
                               {"VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", std::nullopt}};
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<ChainLock> chain_ = std::make_shared<ChainLock>();
  std::vector<Block> blocks_;
  std::map<std::string, u128> produced_;
  AncestorTxCache producer_window_;
};

TEST_F(StartupAccountReplayTest, ReplayRestoresTheAccountsBeyondTheMarker) {
  produce({transfer("alice", "bob", 100)});
  produce({});
  produce({transfer("alice", "carol", 200), transfer("alice", "bob", 300)});
  store_blocks();
  put_marker(0);
  // Block 1's burned fee is already counted: only block 3's two burns add to the supply.
  BURN_ACCOUNTED_BLOCKS().try_insert(replay_block_hash(1), true);
  test_support::CapturedLog log;
  ASSERT_TRUE(replay());

  for (const char* key : {"alice", "bob", "carol", "leader"}) {
    EXPECT_EQ(stored_balance(key), produced_.at(key)) << key;
    EXPECT_EQ(account::ACCOUNTS().get(key)->try_read().value()->balance, produced_.at(key)) << key;
  }
  EXPECT_EQ(produced_.at("bob"), 400u);
  EXPECT_EQ(produced_.at("leader"), 7'500u);
  EXPECT_TRUE(has_delta(1));
  EXPECT_FALSE(has_delta(2));
  EXPECT_TRUE(has_delta(3));
  EXPECT_EQ(storage::read_accounts_committed_slot(*db_), 30u);
  EXPECT_FALSE(is_account_state_untrusted());
  EXPECT_TRUE(log.contains(
      "[ACCOUNT-REPLAY] Complete: marker Some(0) -> slot 30, replayed_tx_blocks=2, replayed_txs=0, updated_accounts=7"));

  auto chain = chain_->try_read().value();
  EXPECT_EQ(chain->chain.size(), 4u);
  EXPECT_EQ(chain->balances.at("carol"), 200u);
  EXPECT_EQ(chain->total_fees, 15'000u);
  EXPECT_EQ(chain->burned_supply, 5'000u);
  EXPECT_TRUE(BURN_ACCOUNTED_BLOCKS().contains(replay_block_hash(3)));
}

TEST_F(StartupAccountReplayTest, AFailingBlockKeepsTheEarlierBatchesAndNamesItself) {
  produce({transfer("alice", "bob", 100)});
  produce({transfer("alice", "carol", 200)});
  blocks_[2].state_root = std::string(64, 'a');
  store_blocks();
  put_marker(0);
  auto replayed = replay();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().rfind("startup account replay failed at block 2 slot 20: Validation error: state root "
                                   "mismatch for block 2 (slot 20)",
                                   0),
            0u)
      << replayed.error();
  EXPECT_EQ(storage::read_accounts_committed_slot(*db_), 10u);
  EXPECT_EQ(stored_balance("bob"), 100u);
  EXPECT_EQ(stored_balance("carol"), 0u);
  EXPECT_TRUE(has_delta(1));
  EXPECT_FALSE(has_delta(2));
  EXPECT_TRUE(is_account_state_untrusted());
}

TEST_F(StartupAccountReplayTest, BlocksAtOrBelowTheMarkerAreOnlyPushed) {
  produce({transfer("alice", "bob", 100)});
  const std::map<std::string, u128> after_one = produced_;
  produce({transfer("alice", "carol", 200)});
  store_blocks();
  // Block 1's effects on the accounts block 2 touches are durable already; bob is left out so
  // that a second execution of block 1 would show.
  for (const char* key : {"alice", "leader"}) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::ACCOUNTS_CF), key,
                              *codec::compact_encode(account::AccountData{after_one.at(key), std::nullopt})));
  }
  put_marker(10);
  ASSERT_TRUE(replay());
  EXPECT_EQ(stored_balance("alice"), produced_.at("alice"));
  EXPECT_EQ(stored_balance("leader"), produced_.at("leader"));
  EXPECT_EQ(stored_balance("bob"), 0u);
  EXPECT_FALSE(has_delta(1));
  EXPECT_TRUE(has_delta(2));
  EXPECT_EQ(chain_->try_read().value()->chain.size(), 3u);
}

}  // namespace
}  // namespace velta::blockchain
