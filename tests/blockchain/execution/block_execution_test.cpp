#include "blockchain/execution/block_execution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blockchain/execution/block_helpers.hpp"
#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

constexpr std::uint8_t kFutureAnchor = 0xEE;

runtime::Task<Result<AccountDelta, BlockchainError>> fixture_load(const std::map<std::string, u128>* balances,
                                                                  int* loads, std::string address) {
  ++*loads;
  auto it = balances->find(address);
  co_return AccountDelta{it == balances->end() ? 0 : it->second, std::nullopt};
}

Transaction transfer(std::string from, std::string to, u128 amount, std::uint64_t fee = 5'000) {
  Transaction tx;
  tx.transaction_type = TransactionType::Transfer;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.last_valid_slot = 100;
  return tx;
}

struct LoadGauge {
  int in_flight = 0;
  int peak = 0;
  int loads = 0;
};

// Yields once while counted in flight, so that concurrent loads overlap.
runtime::Task<Result<AccountDelta, BlockchainError>> gauged_load(LoadGauge* gauge, std::string address) {
  ++gauge->in_flight;
  gauge->peak = std::max(gauge->peak, gauge->in_flight);
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  --gauge->in_flight;
  ++gauge->loads;
  if (address == "unreadable") co_return Err(BlockchainError(BlockchainErrorKind::Database, "read failed"));
  co_return AccountDelta{1'000'000'000, std::nullopt};
}

class BlockExecutionTest : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = storage::testing::open_main(dir_);
    env_.unset("VELTA_EVM_ACTIVATION_SLOT");
    services_ = {};
    options_ = {};
    parent_ = {};
    block_ = {};
    cache_.clear();
    balances_ = {{"alice", 1'000'000}, {"bob", 0}};
    services_.database = db_;
    services_.load_account = [this](std::string a) { return fixture_load(&balances_, &loads_, std::move(a)); };
    services_.validate_recent_blockhash = [](const Transaction& tx, std::uint64_t slot,
                                             const Blockchain*) -> BlockchainStatus {
      if (tx.recent_blockhash[0] == kFutureAnchor) {
        return Err(BlockchainError(BlockchainErrorKind::Validation,
                                   "tx recent_blockhash anchor_slot 99 is in the future of current_slot " +
                                       std::to_string(slot)));
      }
      return {};
    };
    services_.verify_transaction = [](const Transaction&, std::uint64_t) -> BlockchainStatus { return {}; };
    services_.staking_state_digest = [](const storage::Database&) -> Result<Hash32, BlockchainError> {
      return Hash32{};
    };
    services_.dedup_cache = &cache_;

    parent_.index = 0;
    parent_.hash = "parent";
    parent_.state_root = std::string(64, '0');
    block_.index = 1;
    block_.slot = 10;
    block_.hash = "block-one";
    block_.previous_hash = "parent";
    block_.leader_pubkey = "leader";
    block_.transactions = {transfer("alice", "bob", 100)};
    options_.parent = &parent_;
  }
  void TearDown() override {
    services_ = {};
    storage::testing::close_main(db_);
  }

  Result<BlockApplyResult, BlockchainError> run() {
    return runtime::run_to_completion(execute_block_transactions(block_, options_, services_));
  }

  storage::testing::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<storage::Database> db_;
  std::map<std::string, u128> balances_;
  int loads_ = 0;
  AncestorTxCache cache_;
  BlockExecutionServices services_;
  BlockExecutionOptions options_;
  Block parent_;
  Block block_;
};

TEST_F(BlockExecutionTest, AcceptedBlockChainsOntoItsParentAndVerifies) {
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->accounts.at("alice").balance, 1'000'000u - 5'100u);
  EXPECT_EQ(r->accounts.at("bob").balance, 100u);
  EXPECT_EQ(r->accounts.at("leader").balance, 2'500u);
  EXPECT_EQ(r->prior_accounts.at("alice").balance, 1'000'000u);
  EXPECT_EQ(r->total_fees, 5'000u);
  EXPECT_EQ(r->burned_fees, 2'500u);
  EXPECT_EQ(r->tx_root, transaction::canonical_tx_hash(block_.transactions[0]));
  EXPECT_EQ(r->parent_state_root, Hash32{});
  EXPECT_EQ(r->state_root, util::hex_encode(chain_state_root(Hash32{}, r->delta_hash)));
  EXPECT_FALSE(r->staking_digest.has_value());
  EXPECT_TRUE(verify_apply_result_state_root(block_, *r).has_value());
  EXPECT_TRUE(cache_.get("block-one") != nullptr);
  EXPECT_EQ(metrics::metric_cells().block_apply_last_index.load(), 1u);
  EXPECT_EQ(metrics::metric_cells().block_apply_last_transactions.load(), 1u);

  // The same root, declared, is accepted.
  block_.state_root = r->state_root;
  EXPECT_TRUE(run().has_value());
}

TEST_F(BlockExecutionTest, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(BlockExecutionTest&)> setup;
    std::string error;  // the displayed error
  };
  const std::string dup_hash = transaction::canonical_tx_hash(transfer("alice", "bob", 100));
  const std::vector<Case> cases = {
      {"snapshot stub", [](BlockExecutionTest& t) { t.block_.is_snapshot_stub = true; },
       "Validation error: refusing to execute snapshot metadata stub #1 slot 10"},
      {"fee below minimum",
       [](BlockExecutionTest& t) { t.block_.transactions[0].fee = 4'999; },
       "Validation error: block #1 transaction 0 rejected: Validation error: transaction fee 4999 is below "
       "deterministic consensus minimum 5000"},
      {"canonical block size",
       [](BlockExecutionTest& t) {
         Transaction big = transfer("alice", "bob", 1);
         big.tx_hash.assign(300'000, 'h');
         t.block_.transactions = {big, big};
       },
       "Validation error: block #1 canonical size "},
      {"compute units",
       [](BlockExecutionTest& t) {
         Transaction heavy = transfer("alice", "bob", 1, 4'000'000);
         heavy.compute_units = 4'000'000;
         t.block_.transactions.assign(121, heavy);
       },
       "Validation error: block #1 protocol-derived CU 484000000 exceeds 480000000"},
      {"future anchor",
       [](BlockExecutionTest& t) { t.block_.transactions[0].recent_blockhash[0] = kFutureAnchor; },
       "Validation error: invalid tx recent_blockhash in block 1 slot 10 tx " +
           transaction::canonical_tx_hash([] {
             Transaction x = transfer("alice", "bob", 100);
             x.recent_blockhash[0] = kFutureAnchor;
             return x;
           }()).substr(0, 16) +
           ": Validation error: tx recent_blockhash anchor_slot 99 is in the future of current_slot 10"},
      {"expired with pre_verified",
       [](BlockExecutionTest& t) {
         t.options_.pre_verified = true;
         t.block_.transactions[0].last_valid_slot = 9;
       },
       "Validation error: Transaction expired: slot 10 > 9"},
      {"signature refused",
       [](BlockExecutionTest& t) {
         t.services_.verify_transaction = [](const Transaction&, std::uint64_t) -> BlockchainStatus {
           return Err(BlockchainError(BlockchainErrorKind::InvalidSignature, "bad signature"));
         };
       },
       BlockchainError(BlockchainErrorKind::InvalidSignature, "bad signature").to_string()},
      {"wrong leader",
       [](BlockExecutionTest& t) {
         ASSERT_TRUE(t.db_->db().put(t.db_->db().cf(storage::LEADER_SCHEDULE_CF), storage::le8(10), "scheduled"));
       },
       "Validation error: wrong leader for slot 10: schedule says scheduled, block claims leader"},
      {"duplicate in block",
       [](BlockExecutionTest& t) {
         t.options_.check_db_replay = true;
         t.block_.transactions.push_back(t.block_.transactions[0]);
       },
       "Validation error: duplicate tx " + dup_hash.substr(0, 16) + " appears twice within block 1 (slot 10)"},
      {"undecodable EVM transaction while the EVM is active",
       [](BlockExecutionTest& t) {
         Transaction evm = transfer("alice", "bob", 1);
         evm.transaction_type = TransactionType::EvmTransfer;
         evm.token_op = Bytes{0x03};
         t.block_.transactions = {evm};
         t.env_.set("VELTA_EVM_ACTIVATION_SLOT", "0");
       },
       "Validation error: EVM nonce check: decode failed: unsupported tx type 0x03 (block 1, slot 10)"},
      {"insufficient balance",
       [](BlockExecutionTest& t) { t.block_.transactions[0].amount = 2'000'000; },
       BlockchainError(BlockchainErrorKind::InsufficientBalance,
                       "Insufficient balance for tx " + transaction::canonical_tx_hash([] {
                         Transaction x = transfer("alice", "bob", 2'000'000);
                         return x;
                       }()) + ": have 1000000, need 2005000")
           .to_string()},
      {"parent without root", [](BlockExecutionTest& t) { t.parent_.state_root.reset(); },
       "Validation error: Parent block #0 has missing state_root"},
      {"parent root not hex", [](BlockExecutionTest& t) { t.parent_.state_root = "zz"; },
       "Validation error: Invalid hex in parent state root: "},
      {"parent root of 31 bytes", [](BlockExecutionTest& t) { t.parent_.state_root = std::string(62, '0'); },
       "Validation error: parent state root must be 32 bytes"},
      {"parent missing",
       [](BlockExecutionTest& t) { t.options_.parent = nullptr; },
       BlockchainError(BlockchainErrorKind::Database, "Failed to load parent block #0 from DB: not found").to_string()},
      {"parent hash mismatch",
       [](BlockExecutionTest& t) {
         t.options_.parent = nullptr;
         Block stored = storage::testing::make_block(0, "someone-else");
         ASSERT_TRUE(t.db_->db().put(t.db_->db().cf(storage::BLOCKS_CF), storage::be8(0),
                                     storage::testing::encode(stored)));
       },
       "Validation error: Parent hash mismatch while loading parent #0: DB someone-else vs block previous parent"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    const bool schedule = std::string_view(c.name) == "wrong leader";
    test_support::ScopedEnv env(kPublishedScheduleVar, schedule ? std::optional<std::string>("5") : std::nullopt);
    c.setup(*this);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string text = r.error().to_string();
    if (c.error.back() == ' ') {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
}

TEST_F(BlockExecutionTest, DeclaredRootInUpperCaseIsRefused) {
  auto r = run();
  ASSERT_TRUE(r.has_value());
  std::string upper = r->state_root;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  block_.state_root = upper;
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "state root mismatch for block 1 (slot 10): declared=" + upper +
                                        ", computed=" + r->state_root);
}

TEST_F(BlockExecutionTest, ExpiryAndLeaderEdges) {
  options_.pre_verified = true;
  block_.transactions[0].last_valid_slot = 10;  // equal to the slot: accepted
  EXPECT_TRUE(run().has_value());
  // The published schedule is not in force before its slot.
  test_support::ScopedEnv env(kPublishedScheduleVar, "11");
  EXPECT_TRUE(run().has_value());
}

TEST_F(BlockExecutionTest, StakingDigestFromTheActivationSlot) {
  test_support::ScopedEnv env(kStakingActivationVar, "10");
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->staking_digest.has_value());
  EXPECT_TRUE(verify_apply_result_state_root(block_, *r).has_value());
}

TEST_F(BlockExecutionTest, NeverExpiringConfirmedTransactionIsSkipped) {
  options_.check_db_replay = true;
  block_.transactions[0].last_valid_slot = 0;
  const std::string hash = transaction::canonical_tx_hash(block_.transactions[0]);
  ASSERT_TRUE(db_->db().put(db_->db().cf(storage::CONFIRMED_TX_CF), hash, "x"));
  // The parent, known to the window, lies below the window's floor and ends the ancestor walk.
  block_.slot = 5'000;
  cache_.insert(parent_.hash, std::make_shared<AncestorTxEntry>(AncestorTxEntry{"", {}, 0}));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->accounts.at("alice").balance, 1'000'000u);
  EXPECT_EQ(r->total_fees, 0u);
  EXPECT_TRUE(r->executed_tx_hashes.empty());
}

TEST_F(BlockExecutionTest, LumetShadowRunsTwiceOnlyForTrueWords) {
  struct Case {
    const char* value;
    int loads_per_block;
  };
  for (const Case& c : {Case{"TRUE", 6}, Case{"1", 6}, Case{"yes", 3}, Case{"on", 3}}) {
    test_support::ScopedEnv env("VELTA_LUMET_SHADOW", c.value);
    loads_ = 0;
    cache_.clear();
    ASSERT_TRUE(runtime::run_to_completion(apply_block(block_, options_, services_)).has_value());
    EXPECT_EQ(loads_, c.loads_per_block) << c.value;  // sender, recipient and leader per run
  }
}

TEST_F(BlockExecutionTest, SyncToleranceIsRefusedThroughTheRecoveryGate) {
  const auto before = recovery_mode_refusals();
  block_.state_root = std::string(64, 'a');
  auto r = runtime::run_to_completion(apply_block_for_sync(block_, options_, true, services_));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(recovery_mode_refusals(), before + 1);
}

TEST_F(BlockExecutionTest, AccountLoadsOverlapUpToTheFanOut) {
  LoadGauge gauge;
  services_.load_account = [&gauge](std::string a) { return gauged_load(&gauge, std::move(a)); };
  block_.transactions.clear();
  for (int i = 0; i < 40; ++i) block_.transactions.push_back(transfer(fmt::format("sender-{}", i), "bob", 1));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(gauge.peak, static_cast<int>(kAccountLoadFanOut));
  EXPECT_EQ(gauge.loads, 42);  // 40 senders, the recipient, then the leader on demand
  EXPECT_EQ(r->accounts.size(), 42u);

  block_.transactions.push_back(transfer("unreadable", "bob", 1));
  gauge = {};
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Database error: read failed");
  EXPECT_EQ(gauge.in_flight, 0);  // every load ended before the answer
}

TEST_F(BlockExecutionTest, RecentBlockhashCheckHoldsTheChainReadLock) {
  auto chain = std::make_shared<ChainLock>();
  chain->try_write().value()->chain.push_back(parent_);
  services_.chain = chain;
  int checked = 0;
  services_.validate_recent_blockhash = [&](const Transaction&, std::uint64_t, const Blockchain* held) -> BlockchainStatus {
    ++checked;
    EXPECT_TRUE(held != nullptr && held->chain.size() == 1);
    EXPECT_FALSE(chain->try_write().has_value());  // readers hold it
    return {};
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(chain->try_write().has_value());  // released afterwards
}

TEST(TarselGate, ForcedModeOrTheConsensusSwitch) {
  struct Case {
    std::optional<std::string> consensus;
    bool forced;
    bool allows;
  };
  for (const Case& c : {Case{std::nullopt, false, false}, Case{std::nullopt, true, true}, Case{"TRUE", false, true},
                        Case{"1", false, true}, Case{" 1", false, false}, Case{"yes", false, false}}) {
    test_support::ScopedEnv env("VELTA_LUMET_CONSENSUS", c.consensus);
    BlockExecutionOptions options;
    options.lumet_forced = c.forced;
    EXPECT_EQ(tarsel_gate_allows(options), c.allows) << c.consensus.value_or("unset") << " forced=" << c.forced;
  }
}

}  // namespace
}  // namespace velta::blockchain
