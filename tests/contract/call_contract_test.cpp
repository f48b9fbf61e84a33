// Contract calls on small modules: depth and re-entrancy, return data, fuel settlement, and
// the effects a call gathers (filled through the test hook where host functions would).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/compact.hpp"
#include "contract/runtime/call_contract.hpp"
#include "contract/storage/contract_store.hpp"
#include "storage/schema.hpp"
#include "store_fixture.hpp"

namespace velta::contract {
namespace {

const std::string kContract = "ContractAddress1111111111111111111111111111";  // 44 characters
const std::string kCaller = "CallerAddress";

Bytes module_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTA_WASM_MODULE_DIR) / (name + ".wasm"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes image(u128 balance, std::string pubkey, std::optional<Bytes> data = std::nullopt) {
  return *encode_account_record(account::AccountRaw{balance, std::move(pubkey), std::move(data)});
}

// Code from a temporary `contracts` family; accounts and the block's balances from maps.
class TestEnvironment : public CallEnvironment {
 public:
  explicit TestEnvironment(std::shared_ptr<storage::Store> db) : db_(std::move(db)) {}
  Result<Bytes> read_code(const std::string& address) override { return read_contract_code_now(*db_, address); }
  Result<account::AccountRaw> read_account(const std::string& address, std::uint64_t) override {
    auto it = accounts.find(address);
    if (it == accounts.end()) return account::AccountRaw{0, address, std::nullopt};
    return it->second;
  }
  std::optional<u128> balance(const std::string& address) override {
    auto it = balances.find(address);
    if (it == balances.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, account::AccountRaw> accounts;
  std::map<std::string, u128> balances;

 private:
  std::shared_ptr<storage::Store> db_;
};

class CallContractTest : public test::FamilyStoreTest {
 protected:
  CallContractTest() : FamilyStoreTest(storage::CONTRACTS_CF) {
    db_ = open(true);
    env_ = std::make_unique<TestEnvironment>(db_);
    Contract c;
    c.address = kContract;
    c.code = module_bytes("contract_basic");
    put(*db_, kContract, *codec::compact_encode(c));
  }

  CallRequest request(std::string fn = "main") {
    CallRequest r;
    r.caller = kCaller;
    r.contract_address = kContract;
    r.function_name = std::move(fn);
    r.env = env_.get();
    r.call_stack = stack_;
    r.compute_units = units_;
    return r;
  }

  std::shared_ptr<storage::Store> db_;
  std::unique_ptr<TestEnvironment> env_;
  std::shared_ptr<CallStack> stack_ = std::make_shared<CallStack>();
  std::shared_ptr<ComputeUnits> units_ = std::make_shared<ComputeUnits>(kDefaultComputeUnits);
};

TEST_F(CallContractTest, DepthSevenRunsAndEightIsRefused) {
  auto r = request();
  r.xci_depth = 7;
  EXPECT_TRUE(call_contract(r));
  r.xci_depth = 8;
  auto out = call_contract(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "XCI call depth exceeded maximum (8 >= 8)");
  EXPECT_TRUE(stack_->addresses.empty());
}

TEST_F(CallContractTest, ReentryIsRefusedAndKeepsTheEntry) {
  stack_->addresses.insert(kContract);
  auto out = call_contract(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "XCI reentrancy detected: contract 'ContractAddress1' is already on the call stack. Re-entrant "
            "cross-contract calls are forbidden.");
  EXPECT_EQ(stack_->addresses.count(kContract), 1u);
}

TEST_F(CallContractTest, AFailedCallLeavesTheStackClean) {
  auto out = call_contract(request("fails"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "unreachable");
  EXPECT_TRUE(stack_->addresses.empty());
  EXPECT_TRUE(call_contract(request()));
}

TEST_F(CallContractTest, UndecodableStoredBytesRunAsCode) {
  put(*db_, "raw", module_bytes("contract_basic"));
  auto r = request("seven");
  r.contract_address = "raw";
  auto out = call_contract(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->return_data, (Bytes{7, 0, 0, 0}));
}

TEST_F(CallContractTest, ReturnDataFromTheResultCodeUnlessSet) {
  const std::pair<const char*, Bytes> cases[] = {
      {"main", {0, 0, 0, 0}}, {"seven", {7, 0, 0, 0}}, {"wide", {0, 0, 0, 0}}, {"args", {0, 0, 0, 0}}};
  for (const auto& [fn, want] : cases) {
    auto out = call_contract(request(fn));
    ASSERT_TRUE(out) << fn << ": " << out.error();
    EXPECT_EQ(out->return_data, want) << fn;
  }
  auto r = request("seven");
  r.after_run = [](ContractHostState& s) { s.return_data = {9, 8}; };
  EXPECT_EQ(call_contract(r)->return_data, (Bytes{9, 8}));
}

TEST_F(CallContractTest, MissingExportAndMissingCode) {
  auto out = call_contract(request("nope"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Function 'nope' not found in contract");
  auto r = request();
  r.contract_address = "absent";
  EXPECT_EQ(call_contract(r).error(), "Contract WASM not found");
}

TEST_F(CallContractTest, ConsumedFuelIsChargedInWholeUnits) {
  const std::tuple<const char*, std::uint64_t, std::uint64_t> cases[] = {
      {"burn999", 1000, 1000}, {"burn1999", 1000, 999}, {"burn1999", 0, 0}};
  for (const auto& [fn, start, left] : cases) {
    units_->store(start);
    auto out = call_contract(request(fn));
    if (start == 0) {
      // No units at all: no fuel either.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "Compute budget exhausted (guest code exceeded CU limit): all fuel consumed");
    } else {
      ASSERT_TRUE(out) << out.error();
    }
    EXPECT_EQ(units_->load(), left) << fn;
  }
}

TEST_F(CallContractTest, ExhaustedFuelIsReportedAndNotCharged) {
  units_->store(50);
  auto out = call_contract(request("spin"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Compute budget exhausted (guest code exceeded CU limit): all fuel consumed");
  EXPECT_EQ(units_->load(), 50u);
}

TEST_F(CallContractTest, TransfersBeyondTheBalanceFailTheCall) {
  env_->balances[kContract] = 100;
  auto r = request();
  r.after_run = [](ContractHostState& s) {
    s.pending_transfers = {{"a", 60}, {"b", 50}};
  };
  auto out = call_contract(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Contract " + kContract + " insufficient balance for velta_transfer: has 40, needs 50");
}

TEST_F(CallContractTest, TransfersSettleAgainstTheBlockBalances) {
  env_->balances[kContract] = 100;
  env_->balances["a"] = 5;
  auto r = request();
  r.after_run = [](ContractHostState& s) {
    s.pending_transfers = {{"a", 60}, {kContract, 10}};
  };
  auto out = call_contract(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->account_changes.at(kContract).balance, 40u);
  EXPECT_EQ(out->account_changes.at("a").balance, 65u);
}

TEST_F(CallContractTest, DeleteThenWriteEndsAsADeletion) {
  auto r = request();
  r.after_run = [](ContractHostState& s) {
    s.kv_deleted_keys = {"k1"};
    s.kv_pending_writes = {{"k1", {1}}, {"k2", {2}}};
  };
  auto out = call_contract(r);
  ASSERT_TRUE(out) << out.error();
  std::map<Bytes, Bytes> writes(out->kv_writes.begin(), out->kv_writes.end());
  EXPECT_EQ(writes, (std::map<Bytes, Bytes>{{Bytes{'k', '1'}, {}}, {Bytes{'k', '2'}, {2}}}));
}

TEST_F(CallContractTest, AnUndecodableImageFailsTheCall) {
  auto r = request();
  r.after_run = [](ContractHostState& s) { s.accounts[0].data = {1, 2, 3}; };
  auto out = call_contract(r);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
}

// A contract can rewrite its data, never its balance.
TEST_F(CallContractTest, ARewrittenImageKeepsItsBalance) {
  env_->accounts[kContract] = account::AccountRaw{100, kContract, std::nullopt};
  auto r = request();
  r.after_run = [](ContractHostState& s) { s.accounts[0].data = image(1'000'000, kContract, Bytes{4, 2}); };
  auto out = call_contract(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->account_changes.at(kContract), (account::AccountData{100, Bytes{4, 2}}));
}

// The caller's committed balance is 100 but the block already took 70 of it.
TEST_F(CallContractTest, ADebitEarlierInTheBlockStaysSpent) {
  env_->accounts[kCaller] = account::AccountRaw{100, kCaller, std::nullopt};
  env_->balances[kCaller] = 30;
  auto r = request();
  r.after_run = [](ContractHostState& s) { s.accounts[1].data = image(100, kCaller, Bytes{1}); };
  auto out = call_contract(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->account_changes.at(kCaller).balance, 30u);
}

TEST(ContractQuerySlots, TwoAtOnce) {
  auto& slots = contract_query_slots();
  ASSERT_TRUE(slots.try_acquire());
  ASSERT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  slots.release(2);
}

TEST(ContractFuel, ComputeUnitsToFuelSaturates) {
  EXPECT_EQ(fuel_for_compute_units(500'000), 500'000'000u);
  EXPECT_EQ(fuel_for_compute_units(UINT64_MAX), (std::uint64_t{1} << 63) - 1);
}

}  // namespace
}  // namespace velta::contract
