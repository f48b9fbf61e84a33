#include "api/account_routes.hpp"

#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "account/append_vec.hpp"
#include "runtime/testing.hpp"
#include "query_support.hpp"
#include "storage/keys.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

constexpr auto kWait = std::chrono::milliseconds(20);

TEST(BalanceRoute, StoreThenMemoryOverlay) {
  test::ApiWorld w;
  auto q = w.query_sources();
  EXPECT_EQ(test::run(handle_get_balance("nobody", q, kWait)).body, "0");

  w.stored_balances["alice"] = (u128{1} << 64) + 5;
  EXPECT_EQ(test::run(handle_get_balance("alice", q, kWait)).body, "18446744073709551621");

  (*w.chain->try_write())->balances["carol"] = 42;
  EXPECT_EQ(test::run(handle_get_balance("carol", q, kWait)).body, "42");
  {
    auto writer = w.chain->try_write();
    EXPECT_EQ(test::run(handle_get_balance("carol", q, kWait)).body, "0");
  }

  w.latest_slot = Err("Failed to read accounts directory");
  auto failed = test::run(handle_get_balance("alice", q, kWait));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(test::run(handle_get_account("alice", q, kWait)).status, 500);
}

TEST(AccountRoute, DirectIndexedAndMissing) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();
  w.database = stores.database;
  auto& db = stores.database->db();
  auto accounts = db.cf(storage::ACCOUNTS_CF);

  {
    test_support::CapturedLog log;
    EXPECT_EQ(test::run(handle_get_account("ghost", q, kWait)).body, R"({"balance":0,"public_key":"ghost","metadata":null})");
    EXPECT_TRUE(log.contains("Account not found in storage: ghost (❌ Account not found for ghost (checked direct & indexed))"));
  }

  account::AccountData abc{(u128{1} << 64) + 1, Bytes{'a', 'b', 'c'}};
  ASSERT_TRUE(db.put(accounts, storage::as_bytes("alice"), *codec::compact_encode(abc)));
  EXPECT_EQ(test::run(handle_get_account("alice", q, kWait)).body,
            R"({"balance":18446744073709551617,"public_key":"alice","metadata":[97,98,99]})");

  // Only in memory: the lock free, then busy.
  (*w.chain->try_write())->balances["bob"] = 9;
  EXPECT_EQ(test::run(handle_get_account("bob", q, kWait)).body, R"({"balance":9,"public_key":"bob","metadata":null})");
  {
    auto writer = w.chain->try_write();
    EXPECT_EQ(test::run(handle_get_account("bob", q, kWait)).body, R"({"balance":0,"public_key":"bob","metadata":null})");
  }

  // A short direct value is skipped; the offset tuple points past the end of the slot's file.
  ASSERT_TRUE(db.put(accounts, storage::as_bytes("dave"), Bytes(16, 1)));
  Bytes tuple(16, 0);
  tuple[1] = 0x10;  // offset 4096
  tuple[8] = 8;
  ASSERT_TRUE(db.put(accounts, storage::as_bytes("account_dave"), tuple));
  const std::string file = (stores.dir.path() / "accounts_appendvec").string();
  ASSERT_TRUE(account::AppendVec::create(file, 4096));
  q.appendvec_path = [file](std::uint64_t) { return file; };
  test_support::CapturedLog log;
  EXPECT_EQ(test::run(handle_get_account("dave", q, kWait)).body, R"({"balance":0,"public_key":"dave","metadata":null})");
  EXPECT_TRUE(log.contains("No account bytes found in AppendVec for slot 1"));
}

}  // namespace
}  // namespace velta::api
