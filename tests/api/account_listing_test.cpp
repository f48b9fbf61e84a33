#include "api/account_listing.hpp"

#include <gtest/gtest.h>

#include <future>

#include "codec/compact.hpp"
#include "peer_support.hpp"
#include "query_support.hpp"
#include "storage/account_scan.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// Accounts acct-000.. in a temporary main database, listed through get_all_accounts.
struct ListingRig : test::PeerRig {
  test::QueryStores stores;
  std::vector<std::uint64_t> scan_limits;

  void put(const std::string& key, u128 balance) {
    storage::Store& store = stores.database->db();
    ASSERT_TRUE(store.put(store.cf(storage::ACCOUNTS_CF), storage::as_bytes(key),
                          *codec::compact_encode(account::AccountData{balance, {}})));
  }
  void put_many(int n) {
    for (int i = 0; i < n; ++i) put(fmt::format("acct-{:04}", i), static_cast<u128>(i));
  }
  NetworkReportSources listing() {
    NetworkReportSources s = sources();
    s.scan_accounts = [this, db = stores.database](std::uint64_t limit) -> Result<std::vector<ListedAccount>> {
      scan_limits.push_back(limit);
      auto accounts = storage::get_all_accounts(*db, limit);
      if (!accounts) return Err(accounts.error());
      std::vector<ListedAccount> out;
      for (auto& [key, data] : *accounts) out.push_back({key, data.balance});
      return out;
    };
    return s;
  }
};

json list(const NetworkReportSources& s, const std::string& query) {
  http::Request request;
  request.query = query;
  return test::reply_body(runtime::run_to_completion(handle_list_accounts(s, request)));
}

std::vector<std::string> keys_of(const json& doc) {
  std::vector<std::string> out;
  for (const auto& a : doc["accounts"]) out.push_back(a["public_key"]);
  return out;
}

TEST(AccountListing, QueryTable) {
  ListingRig rig;
  rig.put_many(5);
  const NetworkReportSources s = rig.listing();
  const struct {
    const char* query;
    std::uint64_t limit, offset;
    std::vector<std::string> keys;
  } cases[] = {
      {"", 200, 0, {"acct-0000", "acct-0001", "acct-0002", "acct-0003", "acct-0004"}},
      {"limit=abc", 200, 0, {"acct-0000", "acct-0001", "acct-0002", "acct-0003", "acct-0004"}},
      {"limit=-7", 200, 0, {"acct-0000", "acct-0001", "acct-0002", "acct-0003", "acct-0004"}},
      {"limit=+2", 2, 0, {"acct-0000", "acct-0001"}},
      {"offset=3", 200, 3, {"acct-0003", "acct-0004"}},
      {"offset=3&limit=1&limit=7", 7, 3, {"acct-0003", "acct-0004"}},
      {"offset=9", 200, 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    test_support::CapturedLog log;
    const json doc = list(s, c.query);
    EXPECT_EQ(keys_of(doc), c.keys);
    EXPECT_FALSE(doc.contains("error"));
    EXPECT_EQ(log.count(fmt::format("/list-accounts API called V2 (limit={}, offset={})", c.limit, c.offset)), 1u);
    EXPECT_EQ(log.count("No valid accounts found"), c.keys.empty() ? 1u : 0u);
  }
  // The scan stops at offset + limit accounts.
  EXPECT_EQ(rig.scan_limits, (std::vector<std::uint64_t>{200, 200, 200, 2, 203, 10, 209}));
}

TEST(AccountListing, LimitZeroAndTheCap) {
  ListingRig rig;
  rig.put_many(1'001);
  const NetworkReportSources s = rig.listing();
  test_support::CapturedLog log;
  EXPECT_EQ(list(s, "limit=0")["accounts"], json::array());
  EXPECT_EQ(log.count("No valid accounts found"), 1u);
  EXPECT_EQ(log.count("Raw account keys: []"), 1u);
  const json capped = list(s, "limit=5000");
  EXPECT_EQ(capped["accounts"].size(), 1'000u);
  EXPECT_EQ(log.count("/list-accounts API called V2 (limit=1000, offset=0)"), 1u);
}

TEST(AccountListing, EntriesCarryFullBalances) {
  ListingRig rig;
  rig.put("big", u128{1} << 70);
  rig.put("small", 5);
  test_support::CapturedLog log;
  http::Request request;
  const http::Response reply = runtime::run_to_completion(handle_list_accounts(rig.listing(), request));
  EXPECT_EQ(reply.body,
            R"({"accounts":[{"balance":1180591620717411303424,"public_key":"big"},{"balance":5,"public_key":"small"}]})");
  EXPECT_EQ(log.count(R"(Raw account keys: ["big", "small"])"), 1u);
  EXPECT_EQ(log.count("Cleaned accounts count: 2"), 1u);
}

TEST(AccountListing, DatabaseErrorsAndFailedScans) {
  ListingRig rig;
  NetworkReportSources s = rig.sources();
  s.scan_accounts = [](std::uint64_t) -> Result<std::vector<ListedAccount>> {
    return Err(std::string("ACCOUNTS_CF not found"));
  };
  test_support::CapturedLog log;
  EXPECT_EQ(list(s, ""), json({{"accounts", json::array()}, {"error", "Database error: ACCOUNTS_CF not found"}}));
  EXPECT_EQ(log.count("list_accounts DB error: ACCOUNTS_CF not found"), 1u);
  s.scan_accounts = [](std::uint64_t) -> Result<std::vector<ListedAccount>> { throw std::runtime_error("boom"); };
  EXPECT_EQ(list(s, ""), json({{"accounts", json::array()}, {"error", "Database error: boom"}}));
  EXPECT_EQ(log.count("list_accounts spawn error: boom"), 1u);
}

TEST(AccountListing, ScanHeldPastTheBoundIsDropped) {
  ListingRig rig;
  NetworkReportSources s = rig.sources();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  s.scan_accounts = [released](std::uint64_t) -> Result<std::vector<ListedAccount>> {
    released.wait();
    return std::vector<ListedAccount>{};
  };
  test::ClockedReplies world;
  test_support::CapturedLog log;
  http::Request request;
  std::optional<http::Response> reply;
  world.start(handle_list_accounts(s, request), reply);
  world.advance(std::chrono::milliseconds(4'999));
  EXPECT_FALSE(reply);
  world.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(world.settle_until(reply));
  EXPECT_EQ(test::reply_body(*reply), json({{"accounts", json::array()}, {"error", "Database timeout"}}));
  EXPECT_EQ(log.count("list_accounts timeout"), 1u);
  // The abandoned scan keeps its permit until it ends.
  EXPECT_EQ(whole_store_scan_permits().available(), kWholeStoreScanPermits - 1);
  release->set_value();
  // Both permits come back once the scan has ended.
  runtime::SemaphorePermit first = runtime::run_to_completion(world.ctx, whole_store_scan_permits().acquire());
  runtime::SemaphorePermit second = runtime::run_to_completion(world.ctx, whole_store_scan_permits().acquire());
  EXPECT_EQ(whole_store_scan_permits().available(), 0u);
}

TEST(AccountListing, NoPermitWithinTheBoundIsATimeout) {
  ListingRig rig;
  rig.put_many(1);
  const NetworkReportSources s = rig.listing();
  std::vector<runtime::SemaphorePermit> held;
  while (auto permit = whole_store_scan_permits().try_acquire()) held.push_back(std::move(*permit));
  test::ClockedReplies world;
  http::Request request;
  std::optional<http::Response> reply;
  world.start(handle_list_accounts(s, request), reply);
  world.advance(std::chrono::seconds(5));
  ASSERT_TRUE(world.settle_until(reply));
  EXPECT_EQ(test::reply_body(*reply)["error"], "Database timeout");
  EXPECT_TRUE(rig.scan_limits.empty());
  held.clear();
  EXPECT_EQ(list(s, "")["accounts"].size(), 1u);
}

}  // namespace
}  // namespace velta::api
