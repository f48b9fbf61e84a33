// Calls from one contract into another: depth, re-entrancy, calls in a row, the shared
// counter and the budget a nested call sees.
#include <gtest/gtest.h>

#include "contract/runtime/host_support.hpp"
#include "host_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::contract {
namespace {

std::int32_t le32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(b.at(at + i)) << (8 * i);
  return static_cast<std::int32_t>(v);
}

// The input that makes each contract of `path` call the next one.
Bytes chain_input(const std::vector<std::string>& path) {
  Bytes out;
  for (const std::string& hop : path) {
    out.push_back(static_cast<std::uint8_t>(hop.size()));
    out.insert(out.end(), hop.begin(), hop.end());
  }
  return out;
}

class XciTest : public ::testing::Test {
 protected:
  XciTest() {
    for (int i = 0; i < 10; ++i) env_.code["C" + std::to_string(i)] = test::module_file("xci_chain");
  }
  Result<CallOutcome> call(const std::string& contract, Bytes input, std::uint8_t depth = 0,
                           std::string fn = "main") {
    CallRequest r;
    r.caller = "sender";
    r.contract_address = contract;
    r.function_name = std::move(fn);
    r.input = std::move(input);
    r.env = &env_;
    r.call_stack = stack_;
    r.compute_units = units_;
    r.xci_depth = depth;
    return call_contract(std::move(r));
  }
  test::MapEnvironment env_;
  std::shared_ptr<CallStack> stack_ = std::make_shared<CallStack>();
  std::shared_ptr<ComputeUnits> units_ = std::make_shared<ComputeUnits>(kDefaultComputeUnits);
};

TEST_F(XciTest, OutcomesOfNestedCalls) {
  struct Case {
    const char* name;
    std::string contract;
    std::vector<std::string> path;
    std::uint8_t depth;
    std::int32_t result;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"one level", "C0", {"C1"}, 0, 8, "[XCI] Invoke C1 succeeded, returned 8 bytes"},
      {"depth 7 calls at 8", "C0", {"C1"}, 7, -2, "[XCI] Invoke C1 failed: XCI call depth exceeded maximum (8 >= 8)"},
      {"A to A", "C0", {"C0"}, 0, -2, "XCI reentrancy detected: contract 'C0' is already on the call stack"},
      {"A to B to A", "C0", {"C1", "C0"}, 0, 12, "XCI reentrancy detected: contract 'C0' is already on the call stack"},
      {"missing target", "C0", {"nobody"}, 0, -2, "[XCI] Invoke nobody failed: Contract WASM not found"},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log;
    auto out = call(c.contract, chain_input(c.path), c.depth);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(le32(out->return_data, 0), c.result) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_TRUE(stack_->addresses.empty()) << c.name;
  }
}

TEST_F(XciTest, TwoCallsInARowBothSucceed) {
  auto out = call("C0", chain_input({"C1"}), 0, "twice");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(le32(out->return_data, 0), 8);
  EXPECT_EQ(le32(out->return_data, 4), 8);
}

TEST_F(XciTest, TheNestedBudgetIsWhatWasLeft) {
  auto out = call("C0", chain_input({"C1"}));
  ASSERT_TRUE(out) << out.error();
  // The nested call saw the counter after the caller's charges so far, not the full budget.
  std::uint64_t nested_budget = 0;
  for (std::size_t i = 0; i < 8; ++i) nested_budget |= std::uint64_t(out->return_data.at(4 + i)) << (8 * i);
  EXPECT_LT(nested_budget, kDefaultComputeUnits);
  EXPECT_GT(nested_budget, kDefaultComputeUnits - 3000);
}

TEST_F(XciTest, AUsedUpCounterStopsTheCaller) {
  units_->store(2600);
  auto out = call("C0", chain_input({"C1"}));
  // The caller's charges (70 + 1 + 2500) leave too little for the nested call's own charges,
  // which then traps: the caller sees -2 and its next charge fails.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Exceeded compute unit budget");
}

// The target deletes its key, sends 5 to the caller and returns 8 bytes; the caller receives
// them wherever its result pointer leaves room, and sees the transfer in its own record.
TEST_F(XciTest, ResultsAndMergedEffects) {
  env_.code["Probe"] = test::module_file("xci_probe");
  env_.code["Target"] = test::module_file("xci_target");
  env_.balances = {{"Probe", 100}, {"Target", 100}};
  struct Case {
    const char* fn;
    std::int32_t copied;
  };
  const std::vector<Case> cases = {{"inside", 8}, {"two_before_end", 2}, {"at_end", 0}, {"past_end", 0}, {"negative", 0}};
  for (const Case& c : cases) {
    CallRequest r;
    r.caller = "sender";
    r.contract_address = "Probe";
    r.function_name = c.fn;
    r.input = test::text_bytes("Target");
    r.env = &env_;
    r.kv_access_list = {{"Target", kv_key_hash(test::text_bytes("k")), true}};
    auto out = call_contract(std::move(r));
    ASSERT_TRUE(out) << c.fn << ": " << out.error();
    EXPECT_EQ(le32(out->return_data, 0), c.copied) << c.fn;
    EXPECT_EQ(le32(out->return_data, 4), 16) << c.fn;
    EXPECT_EQ(out->return_data.at(8), 105) << c.fn;  // the balance in the record acc_read shows
    // The merge happened whatever was copied: the nested deletion and both balances.
    EXPECT_EQ(out->kv_writes, (std::vector<std::pair<Bytes, Bytes>>{{test::text_bytes("Target:k"), Bytes{}}})) << c.fn;
    EXPECT_EQ(out->account_changes.at("Target").balance, 95u) << c.fn;
    EXPECT_EQ(out->account_changes.at("Probe").balance, 105u) << c.fn;
  }
}

}  // namespace
}  // namespace velta::contract
