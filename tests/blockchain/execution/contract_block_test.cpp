// Contract transactions inside blocks on a temporary database: deployment, then calls whose
// key-value writes see the block's earlier writes, the fees the sender pays, the block's
// shared fuel, and capped contract log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/contract_simulation.hpp"
#include "blockchain/execution/execution_checks_fixture.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "contract/runtime/contract_fees.hpp"
#include "contract/runtime/host_support.hpp"
#include "contract/storage/contract_store.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"
#include "transaction/compute_units.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

Bytes counter_code() {
  std::ifstream in(std::filesystem::path(VELTA_WASM_MODULE_DIR) / "counter.wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

runtime::Task<Result<AccountDelta, BlockchainError>> stored_balance(const std::map<std::string, u128>* balances,
                                                                    std::string address) {
  auto it = balances->find(address);
  co_return AccountDelta{it == balances->end() ? 0 : it->second, std::nullopt};
}

constexpr u128 kAlice = 10'000'000;
constexpr std::uint64_t kCallFee = 500'000;  // the consensus minimum of a call

class ContractBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = storage::testing::open_main(dir_);
    balances_ = {{"alice", kAlice}};
    services_.database = db_;
    services_.load_account = [this](std::string a) { return stored_balance(&balances_, std::move(a)); };
    pass_all_transaction_checks(services_);
    services_.dedup_cache = &cache_;
    services_.contracts = contract::open_contract_storage(db_->db_handle());
    parent_.hash = "parent";
    parent_.state_root = std::string(64, '0');
    options_.parent = &parent_;
  }
  void TearDown() override {
    services_ = {};
    storage::testing::close_main(db_);
  }

  Block block(std::vector<Transaction> txs, std::uint64_t index = 1) {
    Block b;
    b.index = index;
    b.slot = 10 * index;
    b.hash = "block-" + std::to_string(index);
    b.previous_hash = "parent";
    b.leader_pubkey = "leader";
    b.transactions = std::move(txs);
    return b;
  }
  Result<BlockApplyResult, BlockchainError> apply(const Block& b) {
    cache_.clear();
    return runtime::run_to_completion(apply_block(b, options_, services_));
  }
  // What the block store writes of a result: balances, contracts and key-value updates.
  void commit(const BlockApplyResult& r) {
    for (const auto& [address, account] : r.accounts) balances_[address] = account.balance;
    auto& store = db_->db();
    for (const auto& c : r.contract_deployments) {
      ASSERT_TRUE(store.put(store.cf(storage::CONTRACTS_CF), c.address, *codec::compact_encode(c)));
    }
    for (const auto& u : r.kv_updates) {
      if (u.value.empty()) {
        ASSERT_TRUE(store.del(store.cf(storage::CONTRACT_KV_CF), u.key));
      } else {
        ASSERT_TRUE(store.put(store.cf(storage::CONTRACT_KV_CF), u.key, u.value));
      }
    }
  }
  Transaction deploy() {
    Transaction tx;
    tx.transaction_type = TransactionType::ContractDeploy;
    tx.from = "alice";
    tx.last_valid_slot = 1000;
    tx.wasm = util::hex_encode(counter_code());
    tx.fee = transaction::required_compute_units(tx).value();
    return tx;
  }
  Transaction call(std::string fn, std::uint64_t nonce = 0) {
    Transaction tx;
    tx.transaction_type = TransactionType::ContractCall;
    tx.from = "alice";
    tx.to = contract_;
    tx.fee = kCallFee;
    tx.timestamp = nonce;
    tx.last_valid_slot = 1000;
    tx.processor = std::move(fn);
    tx.kv_access_list.push_back({contract_, contract::kv_key_hash(Bytes{'c', 'o', 'u', 'n', 't'}), true});
    return tx;
  }
  // Deploys the counter in block 1 and writes it as the store would.
  void deploy_counter() {
    auto r = apply(block({deploy()}));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->contract_deployments.size(), 1u);
    contract_ = r->contract_deployments[0].address;
    commit(*r);
  }
  Bytes counter_value(const BlockApplyResult& r) {
    const std::string key = contract_ + ":count";
    Bytes last;
    for (const auto& u : r.kv_updates) {
      if (std::string(u.key.begin(), u.key.end()) == key) last = u.value;
    }
    return last;
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::map<std::string, u128> balances_;
  AncestorTxCache cache_;
  BlockExecutionServices services_;
  BlockExecutionOptions options_;
  Block parent_;
  std::string contract_;
};

TEST_F(ContractBlockTest, DeployThenTwoIncrementsInOneBlockGiveTwo) {
  deploy_counter();
  const Block b = block({call("increment", 1), call("increment", 2)}, 2);
  auto first = apply(b);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(counter_value(*first), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  // Two fees and two execution fees of 17, after the deployment's fee.
  EXPECT_EQ(first->accounts.at("alice").balance, kAlice - deploy().fee - 2 * (kCallFee + 17));
  auto second = apply(b);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->state_root, first->state_root);
}

// A simulated call reports its log lines and the units it burnt and leaves the stores as they
// were; failures come back as their texts.
TEST_F(ContractBlockTest, SimulationsReportWithoutWriting) {
  deploy_counter();
  const auto simulate = [this](const Transaction& tx) {
    return runtime::run_to_completion(
        simulate_contract_tx(tx, 20, std::make_shared<const BlockExecutionServices>(services_)));
  };
  const auto stored_count = [this] {
    return *db_->db().get(db_->db().cf(storage::CONTRACT_KV_CF), contract_ + ":count");
  };
  for (int round = 0; round < 2; ++round) {
    auto run = simulate(call("increment"));
    ASSERT_TRUE(run) << run.error();
    ASSERT_FALSE(run->logs.empty());
    EXPECT_NE(run->logs.back().find("executed (export=`increment`)"), std::string::npos) << run->logs.back();
    EXPECT_GT(run->units_consumed, 0u);
    EXPECT_FALSE(stored_count()) << "round " << round;  // nothing written, so the count never moves
  }
  auto deployment = simulate(deploy());
  ASSERT_TRUE(deployment) << deployment.error();
  EXPECT_EQ(deployment->units_consumed, 0u);
  EXPECT_EQ(balances_.at("alice"), kAlice - deploy().fee);

  auto missing = simulate(call("no_such_export"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  balances_["alice"] = 3;  // below the execution fee of 17
  auto unpaid = simulate(call("increment"));
  ASSERT_FALSE(unpaid);
  EXPECT_EQ(unpaid.error(), "Insufficient balance for execution fee: 17 required");
  services_.contracts = nullptr;
  auto without_store = simulate(call("increment"));
  ASSERT_FALSE(without_store);
  EXPECT_EQ(without_store.error(), "no contract store on this node");
}

TEST_F(ContractBlockTest, AContractDeployedEarlierInTheBlockIsNotFound) {
  test_support::CapturedLog log;
  Transaction d = deploy();
  auto r = apply(block({d}));
  ASSERT_TRUE(r);
  contract_ = r->contract_deployments[0].address;
  auto both = apply(block({d, call("increment")}));
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_TRUE(log.contains("Contract Execution Failed: Contract `" + contract_ + "` not found"));
  EXPECT_EQ(both->contract_deployments.size(), 1u);
  EXPECT_TRUE(both->kv_updates.empty());
}

TEST_F(ContractBlockTest, TheSenderPaysEachFeeOnce) {
  deploy_counter();
  struct Case {
    const char* name;
    std::string fn;
    u128 alice;
    u128 burned;
  };
  // The transaction fee is split between burning and the leader; the execution fee is burned.
  const u128 before = kAlice - deploy().fee;
  const std::vector<Case> cases = {
      {"success", "increment", before - kCallFee - 17, kCallFee / 2 + 17},
      {"failure", "no_such_export", before - kCallFee, kCallFee / 2},
      {"out of fuel", "spin", before - kCallFee, kCallFee / 2},
  };
  const u128 leader_before = balances_["leader"];
  for (const Case& c : cases) {
    auto r = apply(block({call(c.fn)}, 2));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const u128 alice = r->accounts.at("alice").balance;
    const u128 leader = r->accounts.at("leader").balance - leader_before;
    EXPECT_EQ(alice, c.alice) << c.name;
    EXPECT_EQ(r->burned_fees, c.burned) << c.name;
    EXPECT_EQ(alice + leader + r->burned_fees, before) << c.name;
  }
}

TEST_F(ContractBlockTest, ASenderWhoSpentItsBalanceGainsNothingThroughACall) {
  deploy_counter();
  Transaction spend;
  spend.transaction_type = TransactionType::Transfer;
  spend.from = "alice";
  spend.to = "bob";
  spend.fee = 5'000;
  spend.amount = kAlice - deploy().fee - spend.fee - kCallFee;
  spend.last_valid_slot = 1000;
  test_support::CapturedLog log;
  // Left with exactly the call's fee, the sender cannot pay the execution fee as well.
  auto r = apply(block({spend, call("increment")}, 2));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->accounts.at("alice").balance, 0u);
  EXPECT_TRUE(r->kv_updates.empty());
  EXPECT_TRUE(log.contains("Contract Result: Insufficient balance for execution fee: 17 required"));
}

TEST_F(ContractBlockTest, TheBlockFuelRunsOutAtTheSameCallOnEveryRun) {
  deploy_counter();
  const Block b = block({call("increment", 1), call("spin", 2), call("increment", 3)}, 2);
  for (int run = 0; run < 2; ++run) {
    test_support::CapturedLog log;
    auto r = apply(b);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(log.count("Contract Execution Failed: Compute budget exhausted (guest code exceeded CU limit)"), 2u);
    EXPECT_EQ(counter_value(*r), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Successful, failing and fuel-exhausted calls, and a deployment, give the same result on the
// wavefront path as on the sequential one.
TEST_F(ContractBlockTest, WavefrontPathMatchesTheSequentialPath) {
  deploy_counter();
  services_.scheduler = *start_lumet_pool(LumetConfig{});
  Transaction transfer;
  transfer.transaction_type = TransactionType::Transfer;
  transfer.from = "alice";
  transfer.to = "bob";
  transfer.amount = 5;
  transfer.fee = 5000;
  transfer.last_valid_slot = 1000;
  for (const Block& b : {block({call("increment", 1), call("spin", 2), call("increment", 3)}, 2),
                         block({deploy(), call("increment", 4), transfer, call("missing", 5)}, 2)}) {
    options_.lumet_forced = false;
    auto sequential = apply(b);
    options_.lumet_forced = true;
    auto parallel = apply(b);
    expect_same_block_result(sequential, parallel);
  }
  options_.lumet_forced = false;
}

TEST_F(ContractBlockTest, AMebibyteLogWritesOneCappedLine) {
  deploy_counter();
  test_support::CapturedLog log;
  auto r = apply(block({call("big_log")}, 2));
  ASSERT_TRUE(r) << r.error().to_string();
  std::size_t lines = 0;
  for (const std::string& line : log.messages()) {
    if (line.find("[CONTRACT LOG]") == std::string::npos) continue;
    ++lines;
    EXPECT_LT(line.size(), 4'200u);
    EXPECT_NE(line.find("(1048576 bytes)"), std::string::npos);
  }
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace velta::blockchain
