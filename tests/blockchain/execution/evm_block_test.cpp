// EVM transactions in a block: deployments, a call and a raw transfer through block execution,
// with gas clamping, the flat charge, logs across transactions, the nonce rule and the
// native balances the EVM view starts from.
#include "blockchain/execution/evm_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "blockchain/block_limits.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/execution_checks_fixture.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state/support.hpp"
#include "evm/evm.hpp"
#include "evm/raw_tx.hpp"
#include "evm/tx_signing.hpp"
#include "runtime/testing.hpp"
#include "storage/evm_state.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/compute_units.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

runtime::Task<Result<AccountDelta, BlockchainError>> evm_fixture_load(const std::map<std::string, u128>* balances,
                                                                      std::string address) {
  auto it = balances->find(address);
  co_return AccountDelta{it == balances->end() ? 0 : it->second, std::nullopt};
}

const std::array<std::uint8_t, 32> kSenderKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x46);
  return k;
}();

class EvmBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELTA_EVM_ACTIVATION_SLOT", "0");
    db_ = storage::testing::open_main(dir_);
    services_.database = db_;
    services_.load_account = [this](std::string a) { return evm_fixture_load(&balances_, std::move(a)); };
    pass_all_transaction_checks(services_);
    services_.dedup_cache = &cache_;
    parent_.index = 0;
    parent_.hash = "parent";
    parent_.state_root = std::string(64, '0');
    block_.index = 1;
    block_.slot = 10;
    block_.timestamp = 1234;
    block_.hash = "block-one";
    block_.previous_hash = "parent";
    block_.leader_pubkey = "leader";
    options_.parent = &parent_;
    // The sender's address, from a signed transaction's recovery.
    auto probe = evm::decode_raw_evm_transaction(evm::test::sign_legacy({}, 7789, kSenderKey));
    sender_ = probe->from;
    sender_address_ = *util::hex_decode(sender_.substr(2));
  }
  void TearDown() override {
    services_ = {};
    storage::testing::close_main(db_);
  }

  Transaction wrapped(TransactionType type, const evm::test::UnsignedTx& t) {
    Bytes raw = evm::test::sign_legacy(t, 7789, kSenderKey);
    auto d = evm::decode_raw_evm_transaction(raw);
    Transaction tx;
    tx.transaction_type = type;
    tx.token_op = raw;
    tx.signature = d->hash;
    tx.from = d->from;
    tx.to = d->to.value_or("");
    tx.amount = t.value / 1'000'000'000;
    tx.fee = 5'000;
    tx.last_valid_slot = 100;
    return tx;
  }

  Result<BlockApplyResult, BlockchainError> run() {
    cache_.clear();
    return runtime::run_to_completion(apply_block(block_, options_, services_));
  }

  evm::Address created(std::uint64_t nonce) const {
    evm::Address s{};
    std::copy(sender_address_.begin(), sender_address_.end(), s.begin());
    return evm::create_address(s, nonce);
  }

  storage::testing::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<storage::Database> db_;
  std::map<std::string, u128> balances_;
  AncestorTxCache cache_;
  BlockExecutionServices services_;
  BlockExecutionOptions options_;
  Block parent_;
  Block block_;
  std::string sender_;
  Bytes sender_address_;
};

TEST_F(EvmBlockTest, DeployCallAndTransferInOneBlock) {
  const std::string recipient = "0x" + std::string(40, '7');
  balances_ = {{sender_, 10'000'000}, {recipient, 0}};
  // Init code: SSTORE(0, GAS); LOG0(0, 0); STOP.
  const Bytes init = *util::hex_decode("5a60005560006000a000");
  evm::test::UnsignedTx deploy;
  deploy.gas_limit = 50'000'000;
  deploy.data = init;
  evm::test::UnsignedTx call;
  call.nonce = 1;
  call.gas_limit = 5'000;
  call.to = Bytes(20, 0x77);
  call.value = 1'000'000'000;
  evm::test::UnsignedTx deploy2 = deploy;
  deploy2.nonce = 2;
  deploy2.gas_limit = 100'000;
  evm::test::UnsignedTx transfer;
  transfer.nonce = 3;
  transfer.to = Bytes(20, 0x77);
  transfer.value = 5'000'000'000;
  block_.transactions = {wrapped(TransactionType::EvmContract, deploy), wrapped(TransactionType::EvmContract, call),
                         wrapped(TransactionType::EvmContract, deploy2),
                         wrapped(TransactionType::EvmTransfer, transfer)};
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();

  // Logs: one per deployment, indexed across the block; positions count EVM contract txs.
  ASSERT_EQ(r->evm_logs.size(), 2u);
  EXPECT_EQ(r->evm_logs[0].log_index, 0u);
  EXPECT_EQ(r->evm_logs[0].tx_index, 0u);
  EXPECT_EQ(r->evm_logs[1].log_index, 1u);
  EXPECT_EQ(r->evm_logs[1].tx_index, 2u);
  EXPECT_EQ(r->evm_logs[1].block_number, 1u);
  EXPECT_EQ(r->evm_logs[1].block_hash, "block-one");
  EXPECT_EQ(r->evm_logs[0].tx_hash, block_.transactions[0].signature);

  // One record per address, ascending; the sender ends at nonce 4 after the transfer.
  std::map<evm::Address, const evm_change::Account*> accounts;
  std::map<evm::Address, evm::Word> slot0;
  evm::Address previous{};
  bool first = true;
  for (const auto& c : r->evm_changes) {
    if (const auto* a = std::get_if<evm_change::Account>(&c)) {
      EXPECT_TRUE(first || previous < a->address);
      first = false;
      previous = a->address;
      EXPECT_FALSE(accounts.contains(a->address));
      accounts[a->address] = a;
    } else if (const auto* s = std::get_if<evm_change::Storage>(&c)) {
      if (evm::Word::from_be32(s->slot).is_zero()) slot0[s->address] = evm::Word::from_be32(s->value);
    }
  }
  evm::Address sender{};
  std::copy(sender_address_.begin(), sender_address_.end(), sender.begin());
  ASSERT_TRUE(accounts.contains(sender));
  EXPECT_EQ(accounts[sender]->nonce, 4u);
  // Gas 50,000,000 runs with 30,000,000: GAS read at the start of the init code.
  evm::Word gas_seen = slot0[created(0)];
  EXPECT_TRUE(evm::lt(evm::Word(29'900'000), gas_seen) && evm::lt(gas_seen, evm::Word(30'000'000)));
  // Gas 5,000 runs with 21,000: the call reached the recipient (1 tessel on top of 5 native).
  EXPECT_TRUE(r->accounts.at(recipient).balance == 6);
  // Native part (5 + fee 5,000), three flat charges of 21,000 tessel and the 1 tessel call.
  EXPECT_TRUE(r->accounts.at(sender_).balance == 10'000'000 - 5'005 - 63'000 - 1);
  EXPECT_EQ(accounts[sender]->balance, evm::Word(static_cast<std::uint64_t>(10'000'000 - 5'005 - 63'000 - 1) *
                                                 1'000'000'000ULL)
                                           .to_be32());

  // A second fresh run gives the same delta hash.
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->delta_hash, r->delta_hash);
  EXPECT_EQ(again->evm_changes, r->evm_changes);

  // Committing writes the EVM state and the logs under "b:" and "t:".
  storage::WriteBatch batch;
  storage::write_evm_changes(db_->db(), batch, r->evm_changes);
  storage::persist_evm_logs(db_->db(), batch, r->evm_logs);
  ASSERT_TRUE(db_->db().write(batch));
  auto logs_cf = db_->db().cf(storage::EVM_LOGS_CF);
  EXPECT_TRUE(*db_->db().get(logs_cf, storage::evm_logs_block_key(1)));
  EXPECT_TRUE(*db_->db().get(logs_cf, storage::evm_logs_tx_key(block_.transactions[2].signature)));
  EXPECT_EQ(read_onchain_evm_nonce(db_->db(), sender_), 4u);
}

// Two committed blocks; reverting the second through its undo record brings back the EVM state
// the first left: nonces, accounts, storage and logs.
TEST_F(EvmBlockTest, RevertingACommittedBlockRestoresTheEvmStateBeforeIt) {
  balances_ = {{sender_, 10'000'000}};
  // Init code: SSTORE(0, GAS); LOG0(0, 0); MSTORE8(0, code byte); RETURN(0, 1).
  const auto deployment = [](std::uint64_t nonce, const char* code_byte) {
    evm::test::UnsignedTx t;
    t.nonce = nonce;
    t.gas_limit = 100'000;
    t.data = *util::hex_decode(std::string("5a60005560006000a060") + code_byte + "60005360016000f3");
    return t;
  };
  const auto commit = [this](const BlockApplyResult& r) {
    storage::WriteBatch batch;
    storage::write_evm_changes(db_->db(), batch, r.evm_changes);
    storage::persist_evm_logs(db_->db(), batch, r.evm_logs);
    batch.put(db_->db().cf(storage::UNDO_LOG_CF), r.block_hash, *encode_undo_block(build_undo_block(r)));
    ASSERT_TRUE(db_->db().write(batch));
  };
  block_.transactions = {wrapped(TransactionType::EvmContract, deployment(0, "00"))};
  auto first = run();
  ASSERT_TRUE(first) << first.error().to_string();
  commit(*first);

  Block second = block_;
  second.index = 2;
  second.slot = 11;
  second.hash = "block-two";
  second.previous_hash = block_.hash;
  evm::test::UnsignedTx transfer;
  transfer.nonce = 2;
  transfer.to = Bytes(20, 0x77);
  transfer.value = 5'000'000'000;
  second.transactions = {wrapped(TransactionType::EvmContract, deployment(1, "5b")),
                         wrapped(TransactionType::EvmTransfer, transfer)};
  block_ = second;
  auto next = run();
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_FALSE(next->evm_logs.empty());
  commit(*next);

  storage::EvmStateBackend state(db_->db_handle());
  evm::Address sender{};
  std::copy(sender_address_.begin(), sender_address_.end(), sender.begin());
  const evm::Word zero;
  ASSERT_EQ(state.nonce(sender), 3u);
  ASSERT_TRUE(state.account(created(1)).has_value());
  ASSERT_FALSE(state.storage(created(1), zero).is_zero());
  const evm::Word first_slot = state.storage(created(0), zero);
  const auto first_contract = state.account(created(0));

  test::ChainFixture chain;
  runtime::run_to_completion([&]() -> runtime::Task<void> {
    auto w = chain.write();
    co_await revert_block_state(w, db_, second);
  }());

  EXPECT_EQ(state.nonce(sender), 1u);
  EXPECT_FALSE(state.account(created(1)).has_value());
  EXPECT_TRUE(state.storage(created(1), zero).is_zero());
  EXPECT_EQ(state.storage(created(0), zero), first_slot);
  const auto contract_after = state.account(created(0));
  ASSERT_TRUE(first_contract && contract_after);
  EXPECT_EQ(contract_after->code_hash, first_contract->code_hash);
  EXPECT_EQ(contract_after->nonce, first_contract->nonce);
  auto logs = db_->db().cf(storage::EVM_LOGS_CF);
  EXPECT_FALSE(*db_->db().get(logs, storage::evm_logs_block_key(2)));
  EXPECT_FALSE(*db_->db().get(logs, storage::evm_logs_tx_key(second.transactions[0].signature)));
  EXPECT_TRUE(*db_->db().get(logs, storage::evm_logs_block_key(1)));
}

TEST_F(EvmBlockTest, FlatChargeFloorsAtZero) {
  balances_ = {{sender_, 20'000}};
  evm::test::UnsignedTx call;
  call.to = Bytes(20, 0x55);
  block_.transactions = {wrapped(TransactionType::EvmContract, call)};
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->accounts.at(sender_).balance == 0);
}

TEST_F(EvmBlockTest, TheViewSeesTheBlocksNativeDebits) {
  // 100,000 tessel: a native transfer of 90,000 (fee 5,000) leaves 5,000, so a contract call
  // sending 50,000 more is refused instead of spending the committed balance twice.
  const std::string recipient = "0x" + std::string(40, '7');
  balances_ = {{sender_, 100'000}, {recipient, 0}};
  evm::test::UnsignedTx transfer;
  transfer.to = Bytes(20, 0x77);
  transfer.value = 90'000'000'000'000ULL;
  evm::test::UnsignedTx call;
  call.nonce = 1;
  call.to = Bytes(20, 0x77);
  call.value = 50'000'000'000'000ULL;
  block_.transactions = {wrapped(TransactionType::EvmTransfer, transfer), wrapped(TransactionType::EvmContract, call)};
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->accounts.at(recipient).balance == 90'000);
  EXPECT_TRUE(r->accounts.at(sender_).balance == 5'000);
}

TEST_F(EvmBlockTest, NonceRuleRefusesGapsAndReplays) {
  balances_ = {{sender_, 10'000'000}};
  evm::test::UnsignedTx a;
  a.to = Bytes(20, 0x55);
  evm::test::UnsignedTx c = a;
  c.nonce = 2;
  block_.transactions = {wrapped(TransactionType::EvmContract, a), wrapped(TransactionType::EvmContract, c)};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Validation error: EVM nonce mismatch for " + sender_ +
                                       ": tx nonce 2 != expected on-chain nonce 1 (block 1, slot 10)");
  // Before activation the nonce rule is not applied and contract transactions do nothing.
  env_.set("VELTA_EVM_ACTIVATION_SLOT", "11");
  auto before = run();
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_TRUE(before->evm_changes.empty());
  EXPECT_TRUE(before->evm_logs.empty());
}

TEST_F(EvmBlockTest, ComputeUnitsFollowTheRawGasLimit) {
  struct Case {
    std::optional<std::uint64_t> gas;  // none: no payload
    std::uint64_t units;
  };
  const std::vector<Case> cases = {{0, 1}, {21'000, 21'000}, {30'000'000, 30'000'000}, {40'000'000, 30'000'000},
                                   {std::nullopt, 30'000'000}};
  for (const auto& c : cases) {
    evm::test::UnsignedTx t;
    t.gas_limit = c.gas.value_or(0);
    Transaction tx = wrapped(TransactionType::EvmTransfer, t);
    if (!c.gas) tx.token_op.reset();
    EXPECT_EQ(transaction::evm_compute_units(tx), c.units) << c.gas.value_or(0);
    EXPECT_EQ(protocol_compute_units(tx), c.units) << c.gas.value_or(0);
    EXPECT_EQ(transaction::compute_unit_estimate(tx), c.units) << c.gas.value_or(0);
  }
}

// The production filter on candidate lists of sender A (stored nonce 5) and B (stored nonce 1).
TEST_F(EvmBlockTest, NonceFilterOrdersDefersAndDrops) {
  constexpr std::array<std::uint8_t, 32> kOtherKey = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                       2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3};
  auto tx_of = [&](char sender, std::uint64_t nonce) {
    evm::test::UnsignedTx t;
    t.nonce = nonce;
    t.to = Bytes(20, 0x55);
    Transaction tx = wrapped(TransactionType::EvmTransfer, t);
    if (sender == 'B') {
      tx.token_op = evm::test::sign_legacy(t, 7789, kOtherKey);
      tx.signature = "B" + std::to_string(nonce);
    }
    return tx;
  };
  auto nonces = [](const std::vector<Transaction>& txs) {
    std::vector<std::uint64_t> out;
    for (const auto& tx : txs) out.push_back(evm::decode_raw_evm_transaction(*tx.token_op)->nonce);
    return out;
  };
  const std::string other = evm::decode_raw_evm_transaction(tx_of('B', 0).token_op.value())->from;
  storage::Store& db = db_->db();
  auto put_nonce = [&](const std::string& key, std::uint64_t n) {
    Bytes be(8, 0);
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    ASSERT_TRUE(db.put(db.cf(storage::EVM_NONCES_CF), key, be));
  };
  put_nonce(sender_, 5);
  put_nonce(other, 1);

  struct Case {
    std::vector<std::pair<char, std::uint64_t>> input;
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> deferred;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{{'A', 7}, {'B', 1}, {'A', 5}, {'A', 6}}, {5, 1, 6, 7}, {}, true},
      {{{'A', 5}, {'A', 7}}, {5}, {7}, false},
      {{{'A', 4}, {'A', 5}}, {5}, {}, true},
      {{{'A', 5}, {'A', 5}}, {5}, {}, true},
      {{{'A', 6}, {'A', 8}}, {}, {6, 8}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Transaction> txs;
    for (const auto& [sender, nonce] : cases[i].input) txs.push_back(tx_of(sender, nonce));
    const auto outcome = evm_nonce_filter(db, 10, txs);
    EXPECT_EQ(nonces(txs), cases[i].kept) << "case " << i;
    EXPECT_EQ(nonces(outcome.deferred), cases[i].deferred) << "case " << i;
    EXPECT_EQ(outcome.changed, cases[i].changed) << "case " << i;
  }
  // Non-EVM and undecodable EVM transactions stay where they are.
  Transaction plain;
  plain.transaction_type = TransactionType::Transfer;
  Transaction broken = tx_of('A', 5);
  broken.token_op = Bytes{0x01};
  std::vector<Transaction> mixed = {plain, broken, tx_of('A', 5)};
  const auto outcome = evm_nonce_filter(db, 10, mixed);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].transaction_type, TransactionType::Transfer);
  EXPECT_EQ(mixed[1].token_op, Bytes{0x01});
  EXPECT_FALSE(outcome.changed);
}

}  // namespace
}  // namespace velta::blockchain
