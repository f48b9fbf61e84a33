// Per-block revert: the record's restores, the EVM lists, staking ops and the unsound cases.
#include <gtest/gtest.h>

#include "account/account_caches.hpp"
#include "account/account_loader.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state/evm_preimages.hpp"
#include "blockchain/state/state_flags.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/testing.hpp"
#include "staking/stake_records.hpp"
#include "staking/validator_records.hpp"
#include "store_support.hpp"
#include "support.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"

namespace velta::blockchain::test {
namespace {

constexpr std::uint64_t kUndoHashSpace = 74;

struct RecordingStaking : UndoStakingManager {
  std::vector<std::string> calls;
  runtime::Task<Status> schedule_delegation(StakingKey d, StakingKey v, std::uint64_t amount, std::uint64_t slot) override {
    calls.push_back(fmt::format("delegate {} {} {} {}", util::base58_encode(d).substr(0, 4),
                                util::base58_encode(v).substr(0, 4), amount, slot));
    co_return Status{};
  }
  runtime::Task<Status> begin_unstake(StakingKey d, StakingKey, std::uint64_t amount, std::uint64_t) override {
    calls.push_back(fmt::format("unstake {} {}", util::base58_encode(d).substr(0, 4), amount));
    co_return Status{};
  }
  runtime::Task<Status> remove_validator_registration(std::string validator, std::uint64_t) override {
    calls.push_back("remove " + validator);
    co_return Err("not registered");
  }
};

class BlockUndoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_undo_staking_manager(nullptr);
    mark_account_state_trusted("test");
    take_emergency_resync_request();
  }

  Block block_with_txs(std::uint64_t n) {
    Block b = body_block(n, 10 * n, hex_hash(n, kUndoHashSpace), hex_hash(n - 1, kUndoHashSpace));
    b.leader_pubkey = fmt::format("leader-{}", n);
    for (int i = 0; i < 2; ++i) {
      transaction::Transaction tx;
      tx.from = fmt::format("from-{}-{}", n, i);
      tx.to = fmt::format("to-{}-{}", n, i);
      tx.timestamp = static_cast<std::uint64_t>(i);
      b.transactions.push_back(tx);
    }
    return b;
  }
  void store_undo(const UndoBlock& undo) {
    ASSERT_TRUE(s.store->put(s.store->cf(storage::UNDO_LOG_CF), undo.block_hash, *encode_undo_block(undo)));
  }
  std::optional<Bytes> get(std::string_view family, storage::BytesRef key) {
    return *s.store->get(s.store->cf(family), key);
  }
  void revert(const Block& block) {
    runtime::run_to_completion([&]() -> runtime::Task<void> {
      auto w = f.write();
      co_await revert_block_state(w, s.database, block);
    }());
  }

  StoreFixture s;
  ChainFixture f;
};

TEST_F(BlockUndoTest, WithoutARecordTheTouchedAccountsAreEvictedAndStateUntrusted) {
  Block block = block_with_txs(5);
  auto confirmed = s.store->cf(storage::CONFIRMED_TX_CF);
  for (const auto& tx : block.transactions) ASSERT_TRUE(s.store->put(confirmed, transaction::transaction_id(tx), "x"));
  for (const char* key : {"leader-5", "from-5-0", "to-5-1", "bystander-5"}) {
    account::ACCOUNTS().insert(key, account::make_account_entry());
  }
  revert(block);
  for (const auto& tx : block.transactions) EXPECT_FALSE(get(storage::CONFIRMED_TX_CF, transaction::transaction_id(tx)));
  for (const char* key : {"leader-5", "from-5-0", "to-5-1"}) EXPECT_FALSE(account::ACCOUNTS().contains(key)) << key;
  EXPECT_TRUE(account::ACCOUNTS().contains("bystander-5"));
  EXPECT_TRUE(is_account_state_untrusted());
  EXPECT_TRUE(is_emergency_resync_requested());
}

TEST_F(BlockUndoTest, PriorAccountsComeBackInStoreMemoryAndBalancesWithoutTouchingEvm) {
  Block block = block_with_txs(6);
  block.transactions[0].transaction_type = transaction::TransactionType::EvmContract;
  UndoBlock undo;
  undo.block_hash = block.hash;
  undo.prior_accounts["acct-6"] = account::AccountData{77, std::nullopt};
  store_undo(undo);
  Bytes logs_key{'b', ':'};
  auto be = storage::be8(6);
  logs_key.insert(logs_key.end(), be.begin(), be.end());
  ASSERT_TRUE(s.store->put(s.store->cf(storage::EVM_LOGS_CF), logs_key, "log"));

  revert(block);
  auto stored = get(storage::ACCOUNTS_CF, "acct-6");
  ASSERT_TRUE(stored);
  EXPECT_EQ(codec::compact_decode<account::AccountData>(*stored)->balance, 77u);
  EXPECT_TRUE(get(storage::EVM_LOGS_CF, logs_key));  // empty EVM lists: nothing EVM touched
  auto entry = account::ACCOUNTS().get("acct-6");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->try_read().value()->balance, 77u);
  EXPECT_TRUE(account::DIRTY_ACCOUNTS().contains("acct-6"));
  EXPECT_EQ(f.read()->balances.at("acct-6"), 77u);
  EXPECT_FALSE(is_account_state_untrusted());
}

TEST_F(BlockUndoTest, EvmPreimagesAreWrittenBackOrDeleted) {
  Block block = block_with_txs(7);
  block.transactions[0].transaction_type = transaction::TransactionType::EvmContract;
  block.transactions[0].signature = "sig-7";
  EvmAddress address{};
  address[19] = 7;
  const std::string key = evm_account_key(address);
  UndoBlock undo;
  undo.block_hash = block.hash;
  undo.account_preimages.push_back({key, std::nullopt, std::nullopt});
  undo.nonce_preimages.push_back({key, std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 3}});
  undo.code_hash_preimages.push_back({key, std::nullopt});
  undo.storage_preimages.push_back({address, Hash32{}, Hash32{}});
  store_undo(undo);
  for (auto [family, k] : {std::pair{storage::ACCOUNTS_CF, key}, std::pair{storage::EVM_META_CF, "rem:" + key},
                           std::pair{storage::EVM_META_CF, "ch:" + key}, std::pair{storage::EVM_LOGS_CF, std::string("t:sig-7")}}) {
    ASSERT_TRUE(s.store->put(s.store->cf(family), k, "after"));
  }

  revert(block);
  EXPECT_FALSE(get(storage::ACCOUNTS_CF, key));
  EXPECT_FALSE(get(storage::EVM_META_CF, "rem:" + key));
  EXPECT_FALSE(get(storage::EVM_META_CF, "ch:" + key));
  EXPECT_FALSE(get(storage::EVM_LOGS_CF, "t:sig-7"));
  EXPECT_EQ(get(storage::EVM_NONCES_CF, key), Bytes({0, 0, 0, 0, 0, 0, 0, 3}));
  Bytes storage_key(address.begin(), address.end());
  storage_key.resize(52, 0);
  EXPECT_EQ(get(storage::EVM_STORAGE_CF, storage_key), Bytes(32, 0));  // zero is written, not deleted
}

TEST_F(BlockUndoTest, StakingOpsRunInOrderSkippingBadKeys) {
  auto staking = std::make_shared<RecordingStaking>();
  set_undo_staking_manager(staking);
  std::string a = util::base58_encode(crypto::ed25519_generate().public_key);
  std::string b = util::base58_encode(crypto::ed25519_generate().public_key);
  Block block = block_with_txs(8);
  UndoBlock undo;
  undo.block_hash = block.hash;
  undo.stake_ops = {undo::Delegated{"not-base58-0OIl", b, 5}, undo::Undelegated{a, b, 9},
                    undo::RegistrationRemoved{a, 0, 100}, undo::Delegated{a, b, 4}};
  store_undo(undo);
  CapturedLog log;
  revert(block);
  ASSERT_EQ(staking->calls.size(), 2u);
  EXPECT_EQ(staking->calls[0], fmt::format("delegate {} {} 9 80", a.substr(0, 4), b.substr(0, 4)));
  EXPECT_EQ(staking->calls[1], fmt::format("unstake {} 4", a.substr(0, 4)));
  EXPECT_TRUE(log.contains(fmt::format("[UNDO] Re-registering validator {} stake=0 commission=100bps", a.substr(0, 8))));
  EXPECT_FALSE(is_account_state_untrusted());

  undo.stake_ops = {undo::Registered{a, 3}};
  store_undo(undo);
  revert(block);
  EXPECT_TRUE(log.contains(fmt::format("[UNDO] Failed to remove validator registration {}: not registered", a.substr(0, 8))));
  EXPECT_TRUE(is_account_state_untrusted());
}

TEST_F(BlockUndoTest, StakingRevertsReachTheStakingManager) {
  set_undo_staking_manager(std::make_shared<StakingManagerUndo>(std::make_shared<staking::StakingManager>(s.database, nullptr)));
  const auto delegator = crypto::ed25519_generate().public_key;
  const auto validator = crypto::ed25519_generate().public_key;
  const std::string d = util::base58_encode(delegator);
  const std::string v = util::base58_encode(validator);
  Block block = block_with_txs(9);
  UndoBlock undo;
  undo.block_hash = block.hash;
  // An undelegation is reverted by delegating again: the pair's record appears, pending.
  undo.stake_ops = {undo::Undelegated{d, v, 9}};
  store_undo(undo);
  revert(block);
  EXPECT_FALSE(is_account_state_untrusted());
  EXPECT_TRUE(s.store->get(s.store->cf(storage::STAKE_CF), staking::delegation_key(delegator, validator))->has_value());

  // A delegation is reverted by unstaking; with nothing active the manager refuses, and the
  // revert reports the state it could not restore.
  undo.stake_ops = {undo::Delegated{d, v, 4}};
  store_undo(undo);
  revert(block);
  EXPECT_TRUE(is_account_state_untrusted());
  EXPECT_TRUE(take_emergency_resync_request());
}

TEST_F(BlockUndoTest, RegistrationRevertRemovesTheValidatorRecords) {
  set_undo_staking_manager(std::make_shared<StakingManagerUndo>(std::make_shared<staking::StakingManager>(s.database, nullptr)));
  const std::string v = util::base58_encode(crypto::ed25519_generate().public_key);
  ASSERT_TRUE(staking::persist_validator_registration_now(*s.store, v, 7, 100, 9));
  auto stakes = s.store->cf(storage::STAKE_CF);
  ASSERT_TRUE(s.store->get(stakes, staking::validator_meta_key(v))->has_value());
  Block block = block_with_txs(9);
  UndoBlock undo;
  undo.block_hash = block.hash;
  undo.stake_ops = {undo::Registered{v, 7}};
  store_undo(undo);
  revert(block);
  EXPECT_FALSE(is_account_state_untrusted());
  EXPECT_FALSE(s.store->get(stakes, staking::validator_meta_key(v))->has_value());
}

}  // namespace
}  // namespace velta::blockchain::test

