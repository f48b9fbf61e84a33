// Contract transactions: deployments with their address and code checks, calls with the
// execution fee and its payer, and the retries while the code cannot be read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/execution/contract_execution.hpp"
#include "contract/runtime/contract_fees.hpp"
#include "contract/runtime/host_support.hpp"
#include "contract/storage/contract_store.hpp"
#include "host_fixture.hpp"
#include "runtime/test_clock.hpp"
#include "storage/schema.hpp"
#include "store_fixture.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/hex.hpp"

namespace velta::contract {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

const std::string kCounter = "CounterContract";

Transaction deploy_tx(std::optional<std::string> wasm_hex, std::string to = "") {
  Transaction tx;
  tx.transaction_type = TransactionType::ContractDeploy;
  tx.from = "deployer";
  tx.to = std::move(to);
  tx.timestamp = 77;
  tx.wasm = std::move(wasm_hex);
  return tx;
}

Transaction call_tx(std::string export_name) {
  Transaction tx;
  tx.transaction_type = TransactionType::ContractCall;
  tx.from = "sender";
  tx.to = kCounter;
  tx.processor = std::move(export_name);
  tx.kv_access_list.push_back({kCounter, kv_key_hash(test::text_bytes("count")), true});
  return tx;
}

class ContractExecutionTest : public test::FamilyStoreTest {
 protected:
  ContractExecutionTest() : FamilyStoreTest(storage::CONTRACTS_CF) {
    code_ = test::module_file("counter");
    env_.code[kCounter] = code_;
    runtime::run_to_completion(store_contract(*storage_, Contract{kCounter, "deployer", code_, "main", 0, 1, false, {}}));
  }
  Result<ContractTxOutcome> run(Transaction tx) {
    return runtime::run_to_completion(execute_contract_tx(std::move(tx), storage_, env_, 1));
  }
  Bytes code_;
  test::MapEnvironment env_;
  std::shared_ptr<ContractStore> storage_ = open_contract_storage(open(true));
};

TEST_F(ContractExecutionTest, Deployments) {
  const std::string module_hex = util::hex_encode(code_);
  const std::string derived = derive_contract_address(deploy_tx(module_hex), code_);
  struct Case {
    const char* name;
    Transaction tx;
    std::string error;  // empty: deployed under `derived`
  };
  const std::vector<Case> cases = {
      {"to empty", deploy_tx(module_hex), ""},
      {"to 0", deploy_tx(module_hex, "0"), ""},
      {"to derived", deploy_tx(module_hex, derived), ""},
      {"to other", deploy_tx(module_hex, "SomeOtherAddress1234"),
       "contract deploy: explicit tx.to (SomeOtherAddress) does not match derived address (" + derived.substr(0, 16) +
           "). Explicit addresses are not allowed to prevent address squatting."},
      {"no wasm", deploy_tx(std::nullopt), "Missing WASM code for deployment"},
      {"empty wasm", deploy_tx(""), "Invalid WASM magic bytes"},
      {"7 bytes with the magic", deploy_tx("0061736d010000"), "Invalid WASM magic bytes"},
      {"8 bytes, other magic", deploy_tx("0061736e01000000"), "Invalid WASM magic bytes"},
      {"odd hex", deploy_tx("0061736d0"), "Invalid hex WASM: odd hex length 9"},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log;
    auto out = run(c.tx);
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    ASSERT_EQ(out->contract_deployments.size(), 1u);
    const Contract& record = out->contract_deployments[0];
    EXPECT_EQ(record, (Contract{derived, "deployer", code_, "main", 77, 1, false, {}})) << c.name;
    EXPECT_EQ(out->logs, std::vector<std::string>{"Deployed contract " + derived});
    EXPECT_EQ(out->execution_fee, 0u);
    EXPECT_EQ(log.contains("[CONTRACT] Deploy with explicit address"), c.tx.to == derived) << c.name;
  }
  // Eight bytes with the magic and any version pass.
  EXPECT_TRUE(run(deploy_tx("0061736dffffffff")));
}

TEST_F(ContractExecutionTest, CallsPayTheExecutionFee) {
  // Code under 1 KiB: 15 + 2 = 17.
  ASSERT_LT(code_.size(), 1024u);
  struct Case {
    const char* name;
    u128 balance;
    std::optional<u128> after;  // none: the fee cannot be paid
  };
  const std::vector<Case> cases = {{"balance = fee", 17, 0}, {"fee - 1", 16, std::nullopt}, {"plenty", 1000, 983}};
  for (const Case& c : cases) {
    env_.balances["sender"] = c.balance;
    env_.kv.clear();
    auto out = run(call_tx("increment"));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    if (!c.after) {
      EXPECT_EQ(out->error, "Insufficient balance for execution fee: 17 required") << c.name;
      EXPECT_EQ(out->logs, std::vector<std::string>{*out->error});
      EXPECT_TRUE(out->kv_updates.empty() && out->accounts.empty());
      EXPECT_EQ(out->execution_fee, 0u);
      continue;
    }
    EXPECT_FALSE(out->error) << c.name;
    EXPECT_EQ(out->execution_fee, 17u);
    EXPECT_EQ(out->accounts.at("sender").balance, *c.after) << c.name;
    const Bytes one{1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out->kv_updates, (std::vector<blockchain::KvUpdate>{{test::text_bytes(kCounter + ":count"), one}}));
  }
}

TEST_F(ContractExecutionTest, CallResultsAndFailures) {
  env_.balances["sender"] = 1000;
  auto odd = run(call_tx("odd_result"));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->logs.at(0), "\u2705 contract `CounterContract` executed (export=`odd_result`). Result: `<non-utf8>`");

  auto missing = call_tx("increment");
  missing.to = "Nowhere";
  EXPECT_EQ(run(missing).error(), "Contract `Nowhere` not found");

  env_.fuel = 1'000'000;
  auto exhausted = run(call_tx("spin"));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Compute budget exhausted (guest code exceeded CU limit): all fuel consumed");

  Transaction other = call_tx("increment");
  other.transaction_type = TransactionType::Transfer;
  EXPECT_EQ(run(other).error(), "Invalid transaction type for executor");
}

TEST_F(ContractExecutionTest, UnreadableCodeIsRetriedThreeTimes) {
  env_.code.clear();  // the store's cache still holds it
  boost::asio::io_context ctx(1);
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  test_support::CapturedLog log;
  auto drive = [&]() -> runtime::Task<Result<ContractTxOutcome>> {
    std::optional<Result<ContractTxOutcome>> out;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex, [&]() -> runtime::Task<void> { out = co_await execute_contract_tx(call_tx("increment"), storage_, env_, 1); },
        boost::asio::detached);
    while (!out) {
      if (clock->pending() > 0) {
        co_await clock->advance(std::chrono::seconds(2));
      } else {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
    }
    co_return std::move(*out);
  };
  auto out = runtime::run_to_completion(ctx, drive());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Contract WASM not found");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log.contains(fmt::format("Contract WASM not found \u2013 retrying ({}/3) \u2026", i))) << i;
  }
  EXPECT_EQ(log.count("retrying"), 3u);
}

}  // namespace
}  // namespace velta::contract
