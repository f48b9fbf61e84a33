// Key-value and coin functions: declared keys, the call's pending collections over the
// block's view of storage, scans, balances and queued transfers.
#include <gtest/gtest.h>

#include "contract/runtime/host_support.hpp"
#include "host_fixture.hpp"

namespace velta::contract {
namespace {

using test::HostRun;

std::string hash_of(std::string_view key) { return kv_key_hash(test::text_bytes(key)); }

class HostKvTest : public test::HostFixture {
 protected:
  void declare(std::string_view key, bool writable) {
    state_.readable_keys.insert(hash_of(key));
    if (writable) state_.writable_keys.insert(hash_of(key));
  }
  // Keys sit at 0 ("a"), 10 ("k"), 20 ("abc"), 30 ("u"); values at 100.
  void SetUp() override {
    poke(0, std::string_view("a"));
    poke(10, std::string_view("k"));
    poke(20, std::string_view("abc"));
    poke(30, std::string_view("u"));
    poke(100, std::string_view("new"));
  }
  std::optional<Bytes> pending(const std::string& key) {
    auto it = state_.kv_pending_writes.find("Contract1:" + key);
    if (it == state_.kv_pending_writes.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(HostKvTest, NothingDeclaredAllowsNothing) {
  EXPECT_EQ(run("kv_get", {0, 1, 200}).trap, "Access Denied: Read from undeclared key (hash: " + hash_of("a") + ")");
  EXPECT_EQ(hash_of("a").size(), 64u);
  EXPECT_EQ(run("kv_set", {0, 1, 100, 3}).trap, "Access Denied: Write to undeclared key (hash: " + hash_of("a") + ")");
  EXPECT_EQ(run("kv_delete", {0, 1}).trap, "Access Denied: Delete of undeclared key (hash: " + hash_of("a") + ")");
  HostRun exists = run("kv_exists", {0, 1});
  EXPECT_EQ(exists.value, -1);
  EXPECT_EQ(exists.units, 100u);
  env_.kv["Contract1:a"] = test::text_bytes("x");
  HostRun scan = run("kv_scan_prefix", {0, 0, 200, 100, 10});
  EXPECT_EQ(scan.value, 0);
  EXPECT_EQ(scan.units, 5000u);
}

TEST_F(HostKvTest, SetGetDeleteExists) {
  declare("k", true);
  env_.kv["Contract1:k"] = test::text_bytes("old");
  struct Step {
    std::string fn;
    std::vector<std::int64_t> args;
    std::optional<std::int64_t> value;
    std::string trap;
  };
  const std::vector<Step> steps = {
      {"kv_get", {10, 1, 200}, 3, ""},          // stored value
      {"kv_set", {10, 1, 100, 3}, std::nullopt, ""},
      {"kv_get", {10, 1, 210}, 3, ""},          // pending value
      {"kv_delete", {10, 1}, 0, ""},
      {"kv_exists", {10, 1}, 0, ""},            // deleted in the call
      {"kv_get", {10, 1, 220}, 3, ""},          // the stored value still shows
      {"kv_set", {10, 1, 100, 2}, std::nullopt, ""},
      {"kv_exists", {10, 1}, 1, ""},
      {"kv_get", {10, 1, 230}, 2, ""},
      {"kv_get", {10, 1, 65536 - 1}, std::nullopt, "Return buffer too small"},
      {"kv_get", {10, 1, 65536 - 2}, 2, ""},
      {"kv_get", {10, 1, -1}, std::nullopt, "Return buffer too small"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    HostRun got = run(steps[i].fn, steps[i].args);
    EXPECT_EQ(got.trap, steps[i].trap) << i;
    if (steps[i].trap.empty()) {
      EXPECT_EQ(got.value, steps[i].value) << i;
    }
  }
  EXPECT_EQ(peek(200, 3), test::text_bytes("old"));
  EXPECT_EQ(peek(210, 3), test::text_bytes("new"));
  EXPECT_EQ(peek(220, 3), test::text_bytes("old"));
  EXPECT_EQ(peek(230, 2), test::text_bytes("ne"));
  EXPECT_EQ(env_.kv["Contract1:k"], test::text_bytes("old"));
  EXPECT_TRUE(state_.kv_deleted_keys.contains("Contract1:k"));
  EXPECT_EQ(pending("k"), test::text_bytes("ne"));
}

TEST_F(HostKvTest, EmptyValuesAndMissingKeys) {
  declare("k", true);
  declare("a", true);
  env_.kv["Contract1:k"] = Bytes{};
  HostRun got = run("kv_get", {10, 1, 65536});
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.units, 200u);
  EXPECT_EQ(run("kv_get", {0, 1, 0}).trap, "Key not found");
  EXPECT_EQ(run("kv_delete", {0, 1}).value, 0);
  EXPECT_TRUE(state_.kv_deleted_keys.contains("Contract1:a"));
  const Bytes bad{0xC3};
  poke(40, ByteView(bad));
  EXPECT_EQ(run("kv_get", {40, 1, 0}).trap, "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(HostKvTest, Scans) {
  for (const char* key : {"abc", "de", "ua", "ub", "zz"}) declare(key, false);
  for (const char* key : {"abc", "de", "ua", "ub", "undeclared", "zz"}) env_.kv[std::string("Contract1:") + key] = Bytes{1};
  env_.kv["Contract2:aaa"] = Bytes{1};
  env_.kv["Contract10:x"] = Bytes{1};
  struct Case {
    const char* name;
    std::vector<std::int64_t> args;
    std::int64_t keys;
    std::string written;
    std::uint64_t units;
  };
  const std::vector<Case> cases = {
      {"max 0", {0, 0, 1000, 100, 0}, 0, "", 5000},
      {"max -1", {0, 0, 1000, 100, -1}, 0, "", 5000},
      {"max 1000, empty prefix", {0, 0, 1000, 100, 1000}, 5, "abc\nde\nua\nub\nzz", 5500},
      {"prefix u", {30, 1, 1100, 100, 1000}, 2, "ua\nub", 5200},
      {"out_len 5", {0, 0, 1200, 5, 2}, 2, "abc\nd", 5200},
      {"out_len 0", {0, 0, 1300, 0, 2}, 2, "", 5200},
  };
  for (const Case& c : cases) {
    HostRun got = run("kv_scan_prefix", c.args);
    EXPECT_EQ(got.trap, "") << c.name;
    EXPECT_EQ(got.value, c.keys) << c.name;
    EXPECT_EQ(got.units, c.units) << c.name;
    if (!c.written.empty()) {
      EXPECT_EQ(peek(static_cast<std::uint32_t>(c.args[2]), c.written.size()), test::text_bytes(c.written)) << c.name;
    }
  }
  EXPECT_EQ(peek(1300, 1), Bytes{0});
  // Three keys with 5,000 + 250 units: the per-key charge fails and nothing is written.
  set_units(5250);
  HostRun short_run = run("kv_scan_prefix", {0, 0, 1400, 100, 3});
  EXPECT_EQ(short_run.trap, std::string(kOutOfUnitsTrap));
  EXPECT_EQ(short_run.units, 5000u);
  EXPECT_EQ(peek(1400, 3), Bytes(3, 0));
}

TEST_F(HostKvTest, ScanVisitsABoundedNumberOfEntries) {
  declare("zzz", false);
  for (std::size_t i = 0; i < kKvScanVisitLimit; ++i) env_.kv[fmt::format("Contract1:k{:05}", i)] = Bytes{1};
  env_.kv["Contract1:zzz"] = Bytes{1};
  EXPECT_EQ(run("kv_scan_prefix", {0, 0, 1000, 100, 256}).value, 0);
}

TEST_F(HostKvTest, TwoContractsUseTheirOwnStorageKeys) {
  state_.contract_address = "ContractB";
  declare("k", true);
  env_.kv["Contract1:k"] = test::text_bytes("one");
  EXPECT_EQ(run("kv_get", {10, 1, 0}).trap, "Key not found");
  run("kv_set", {10, 1, 100, 3});
  EXPECT_TRUE(state_.kv_pending_writes.contains("ContractB:k"));
}

class HostCoinTest : public test::HostFixture {
 protected:
  HostCoinTest() {
    env_.balances["Contract1"] = 100;
    env_.balances["rich"] = u128(1) << 64;
  }
  void SetUp() override {
    poke(0, std::string_view("bob"));
    poke(10, std::string_view("rich"));
    const Bytes bad{0xFF};
    poke(20, ByteView(bad));
  }
};

TEST_F(HostCoinTest, TransfersAndBalances) {
  const std::vector<test::HostRow> rows = {
      {"amount 0", "velta_transfer", {-1, -1, 0}, -1, "", 5000},
      {"amount -5", "velta_transfer", {-1, -1, -5}, -1, "", 5000},
      {"60 of 100", "velta_transfer", {0, 3, 60}, 0, "", 5000},
      {"40 more", "velta_transfer", {0, 3, 40}, 0, "", 5000},
      {"1 more", "velta_transfer", {0, 3, 1}, -2, "", 5000},
      {"own balance unchanged", "velta_get_balance", {100, 9}, 100, "", 200},
      {"unknown address", "velta_get_balance", {0, 3}, 0, "", 200},
      {"2^64", "velta_get_balance", {10, 4}, INT64_MAX, "", 200},
      {"empty address", "velta_transfer", {0, 0, 1}, -2, "", 5000},
      {"non-UTF-8 recipient", "velta_transfer", {20, 1, 1}, std::nullopt,
       "velta_transfer: to_address is not valid UTF-8", 5000},
      {"non-UTF-8 address", "velta_get_balance", {20, 1}, std::nullopt,
       "velta_get_balance: address is not valid UTF-8", 200},
  };
  poke(100, std::string_view("Contract1"));
  for (const auto& row : rows) check(row);
  ASSERT_EQ(state_.pending_transfers.size(), 2u);
}

TEST_F(HostCoinTest, WholeBalanceAtOnceAndToTheEmptyAddress) {
  EXPECT_EQ(run("velta_transfer", {0, 0, 100}).value, 0);
  ASSERT_EQ(state_.pending_transfers.size(), 1u);
  EXPECT_EQ(state_.pending_transfers[0].recipient, "");
}

}  // namespace
}  // namespace velta::contract
