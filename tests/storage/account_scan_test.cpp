#include "storage/account_scan.hpp"

#include <gtest/gtest.h>

#include "codec/compact.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::storage {
namespace {

TEST(AccountScan, DecodableAccountsInKeyOrderUpToTheLimit) {
  testing::TempDir dir;
  auto db = Database::initialize((dir.path() / "main").string(), DatabaseIdentity{"n", "p"}).value();
  Store& store = db->db();
  auto cf = store.cf(ACCOUNTS_CF);
  for (const char* key : {"carol", "alice", "bob"}) {
    ASSERT_TRUE(store.put(cf, as_bytes(std::string(key)), *codec::compact_encode(account::AccountData{u128{7}, {}})));
  }
  ASSERT_TRUE(store.put(cf, as_bytes(std::string("broken")), Bytes(10, 0xff)));
  test_support::CapturedLog log;
  auto all = get_all_accounts(*db);
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& [key, data] : *all) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(log.count("[DB] get_all_accounts skipped 1 corrupt/unreadable records"), 1u);

  auto two = get_all_accounts(*db, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->back().first, "bob");
}

}  // namespace
}  // namespace velta::storage
