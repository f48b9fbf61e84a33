#include "api/account_store_routes.hpp"

#include <gtest/gtest.h>

#include "account/account_entry.hpp"
#include "crypto/blake3.hpp"
#include "api/account_listing.hpp"
#include "codec/compact.hpp"
#include "peer_support.hpp"
#include "query_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

const u128 kBig = (u128{1} << 64) + 5;  // 18446744073709551621

// ---------------------------------------------------------------------------------------
// The account at a slot
// ---------------------------------------------------------------------------------------

// A main database and one account file standing for slot 10.
struct HistoryRig {
  test::ApiWorld world;
  test::QueryStores stores;
  std::shared_ptr<account::AppendVec> file =
      account::AppendVec::create((stores.dir.path() / "slot10").string(), 4096).value();
  std::vector<std::uint64_t> opened;

  HistoryRig() { world.database = stores.database; }

  SlotFileOpener opener() {
    return [this](std::uint64_t slot) -> account::FileResult<std::shared_ptr<account::AppendVec>> {
      opened.push_back(slot);
      return slot == 10 ? file : nullptr;
    };
  }
  // Appends `data` to the file and records where it lies under "slot_{slot}_{key}", the record
  // `extra` bytes longer than 16.
  void record(const std::string& key, std::uint64_t slot, const Bytes& data, std::size_t extra = 0) {
    auto placed = file->append(key, data);
    ASSERT_TRUE(placed);
    const std::uint64_t offset = placed->offset + account::kRecordOverhead + key.size();
    Bytes tuple;
    for (int i = 0; i < 8; ++i) tuple.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    for (int i = 0; i < 8; ++i) tuple.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    tuple.resize(tuple.size() + extra, 0xEE);
    put_offset(key, slot, tuple);
  }
  void put_offset(const std::string& key, std::uint64_t slot, const Bytes& tuple) {
    storage::Store& db = stores.database->db();
    ASSERT_TRUE(db.put(db.cf(storage::APPENDVEC_OFFSETS_CF), storage::as_bytes(fmt::format("slot_{}_{}", slot, key)),
                       tuple));
  }
  http::Response ask(const std::string& address, const std::string& query) {
    return test::run(handle_account_history(world.query_sources(), opener(), address, query));
  }
};

Bytes entry_of(u128 balance, const std::string& key, std::optional<Bytes> metadata) {
  return account::encode_account_entry(account::AccountRaw{balance, key, std::move(metadata)}).value();
}

TEST(AccountHistory, ExactSlotAndReadFailures) {
  HistoryRig rig;
  rig.record("alice", 10, entry_of(kBig, "stored-key", Bytes{1, 2}));
  test_support::CapturedLog log;

  // Found at slot 10 ("+10" reads as 10); the reply carries the key stored in the record.
  auto found = rig.ask("alice", "slot=%2B10&other=x");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"balance":18446744073709551621,"public_key":"stored-key","metadata":[1,2]})");
  EXPECT_TRUE(log.contains("API: Request for historical account alice at slot 10"));

  // Not at slot 11: nothing of slot 10 is used and no file is opened.
  rig.opened.clear();
  auto missing = rig.ask("alice", "slot=11");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(test::reply_body(missing), json({{"error", "Account 'alice' not found at slot 11"}}));
  EXPECT_TRUE(log.contains("API: Historical account lookup failed: Account 'alice' not found at slot 11"));
  EXPECT_TRUE(rig.opened.empty());

  // An offset record of 20 bytes is read; a key with "_" is plain concatenation.
  rig.record("bob_x", 10, entry_of(7, "bob_x", std::nullopt), 4);
  EXPECT_EQ(rig.ask("bob_x", "slot=10").body, R"({"balance":7,"public_key":"bob_x","metadata":null})");

  // A path-like address only ever forms a store key.
  EXPECT_EQ(test::reply_body(rig.ask("../../etc/passwd", "slot=10"))["error"],
            "Account '../../etc/passwd' not found at slot 10");

  struct Case {
    const char* name;
    Bytes data;          // appended as the record (empty: the tuple below is stored instead)
    Bytes tuple;         // raw offset record
    std::string error;
  };
  Bytes changed = entry_of(9, "carol", std::nullopt);
  changed[0] ^= 1;
  const std::vector<Case> cases{
      {"changed", changed, {}, "Checksum mismatch for account changed in slot 10"},
      {"short", Bytes(31, 1), {}, "Data from AppendVec is too short to contain a checksum"},
      {"tuple15", {}, Bytes(15, 0), "Failed to deserialize offset for key 'slot_10_tuple15': io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    if (!c.data.empty()) {
      rig.record(c.name, 10, c.data);
    } else {
      rig.put_offset(c.name, 10, c.tuple);
    }
    EXPECT_EQ(test::reply_body(rig.ask(c.name, "slot=10"))["error"], c.error) << c.name;
  }

  // A 32-byte record is the digest of no bytes: it checks, then fails to decode.
  const Hash32 empty_digest = crypto::blake3(ByteView());
  rig.record("digest-only", 10, Bytes(empty_digest.begin(), empty_digest.end()));
  const std::string error = test::reply_body(rig.ask("digest-only", "slot=10"))["error"];
  EXPECT_TRUE(error.starts_with("Failed to deserialize Account from AppendVec: ")) << error;

  // A range past the data, and a slot without a file.
  Bytes past(16, 0);
  past[1] = 0x40;  // offset 16384
  past[8] = 8;
  rig.put_offset("past", 10, past);
  EXPECT_EQ(test::reply_body(rig.ask("past", "slot=10"))["error"], "Data not found in AppendVec for slot 10 at offset 16384");
  rig.put_offset("nofile", 12, Bytes(16, 0));
  EXPECT_EQ(test::reply_body(rig.ask("nofile", "slot=12"))["error"], "Data not found in AppendVec for slot 12 at offset 0");

  // A throwing read is the server's 500.
  SlotFileOpener throwing = [](std::uint64_t) -> account::FileResult<std::shared_ptr<account::AppendVec>> {
    throw std::runtime_error("opener broke");
  };
  auto failed = test::run(handle_account_history(rig.world.query_sources(), throwing, "alice", "slot=10"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(log.contains("spawn_blocking panicked: opener broke"));
}

TEST(AccountHistory, QueryFilterRefusesUnreadableSlots) {
  struct Case {
    const char* query;
    std::optional<std::uint64_t> slot;
  };
  const Case cases[] = {
      {"slot=7", 7},         {"slot=%2B7", 7},      {"slot=7&limit=x", 7}, {"", std::nullopt},
      {"slot=abc", std::nullopt}, {"slot=-1", std::nullopt}, {"slot=18446744073709551616", std::nullopt},
      {"slot=1&slot=2", std::nullopt}, {"slot=", std::nullopt}, {"slot=18446744073709551615", UINT64_MAX},
  };
  const http::Guard guard = account_history_query_guard();
  for (const auto& c : cases) {
    EXPECT_EQ(history_query_slot(c.query), c.slot) << c.query;
    http::Request request;
    request.query = c.query;
    const auto refused = guard.check(request);
    EXPECT_EQ(refused.has_value(), !c.slot.has_value()) << c.query;
    if (refused) {
      EXPECT_EQ(refused->kind, http::RejectionKind::bad_request);
    }
  }
}

// ---------------------------------------------------------------------------------------
// GET /accounts
// ---------------------------------------------------------------------------------------

struct AccountsRig {
  test::ApiWorld world;
  test::QueryStores stores;
  AccountsRig() { world.database = stores.database; }
  void put(const std::string& key, u128 balance, std::optional<Bytes> storage = {}) {
    storage::Store& db = stores.database->db();
    ASSERT_TRUE(db.put(db.cf(storage::ACCOUNTS_CF), storage::as_bytes(key),
                       *codec::compact_encode(account::AccountData{balance, std::move(storage)})));
  }
  json ask(const std::string& query = {}) { return test::reply_body(test::run(handle_accounts(world.query_sources(), query))); }
};

TEST(AccountsRoute, StoreWithMemoryOverlay) {
  AccountsRig rig;
  EXPECT_EQ(rig.ask(), json({{"accounts", json::array()},
                             {"message", "No accounts found - database is empty"},
                             {"status", "success"},
                             {"total_count", 0}}));
  // An empty store with in-memory balances answers them.
  (*rig.world.chain->try_write())->balances["ram-only"] = 3;
  EXPECT_EQ(rig.ask(), json({{"accounts", json::array({json::array({"ram-only", {{"balance", 3}, {"storage", nullptr}}})})},
                             {"status", "success"},
                             {"total_count", 1}}));
  // A differing in-memory balance keeps the stored bytes; an equal one changes nothing.
  rig.put("alice", 1, Bytes{9});
  rig.put("bob", kBig);
  (*rig.world.chain->try_write())->balances["alice"] = 50;
  (*rig.world.chain->try_write())->balances["bob"] = kBig;
  const std::string body = test::run(handle_accounts(rig.world.query_sources(), "")).body;
  EXPECT_EQ(body,
            R"({"accounts":[["alice",{"balance":50,"storage":[9]}],["bob",{"balance":18446744073709551621,"storage":null}],)"
            R"(["ram-only",{"balance":3,"storage":null}]],"status":"success","total_count":3})");
  // Paging values are only logged: limit=1&offset=3 still lists every account.
  EXPECT_EQ(rig.ask("limit=1&offset=3")["total_count"], 3);
}

TEST(AccountsRoute, LimitLogAndReadFailures) {
  AccountsRig rig;
  test_support::CapturedLog log;
  struct Case {
    const char* query;
    const char* line;
  };
  for (const Case& c : {Case{"", "(limit=200, offset=0)"}, Case{"limit=5000&offset=%2B4", "(limit=1000, offset=4)"},
                        Case{"limit=x", "(limit=200, offset=0)"}}) {
    rig.ask(c.query);
    EXPECT_TRUE(log.contains(std::string("📢 API: Handling /accounts request ") + c.line)) << c.query;
  }
  rig.world.database = nullptr;
  EXPECT_EQ(rig.ask(), json({{"accounts", json::array()},
                             {"message", "Database error: get_all_accounts failed: database not available"},
                             {"status", "error"},
                             {"total_count", 0}}));
  EXPECT_TRUE(log.contains("❌ Database error while fetching accounts: get_all_accounts failed"));
}

TEST(AccountsRoute, BoundCoversThePermitAndTheOverlay) {
  const json timeout{{"accounts", json::array()},
                     {"message", "Database query timed out - this is expected for a fresh database"},
                     {"note", "The database is being initialized. Try again in a moment."},
                     {"status", "timeout"},
                     {"total_count", 0}};
  AccountsRig rig;
  rig.put("alice", 1);
  test_support::CapturedLog log;
  {
    // Every scan permit held elsewhere.
    std::vector<runtime::SemaphorePermit> held;
    while (auto permit = whole_store_scan_permits().try_acquire()) held.push_back(std::move(*permit));
    test::ClockedReplies world;
    std::optional<http::Response> reply;
    world.start(handle_accounts(rig.world.query_sources(), ""), reply);
    world.advance(std::chrono::milliseconds(4'999));
    EXPECT_FALSE(reply);
    world.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(world.settle_until(reply));
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(test::reply_body(*reply), timeout);
  }
  {
    // The chain held by a writer past the bound.
    auto writer = rig.world.chain->try_write();
    test::ClockedReplies world;
    std::optional<http::Response> reply;
    world.start(handle_accounts(rig.world.query_sources(), ""), reply);
    for (int i = 0; i < 50 && !reply; ++i) world.advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(world.settle_until(reply));
    EXPECT_EQ(test::reply_body(*reply), timeout);
  }
  EXPECT_EQ(log.count("⏰ /accounts request timed out!"), 2u);
}

// ---------------------------------------------------------------------------------------
// GET /balances
// ---------------------------------------------------------------------------------------

struct BalancesRig {
  test::ApiWorld world;
  std::vector<genesis::GenesisAccount> genesis;
  std::vector<std::string> keys;
  std::set<std::string> failing;
  std::vector<std::string> looked_up;

  QuerySources sources() {
    QuerySources q = world.query_sources();
    q.account_balance = [this](std::string key, std::uint64_t slot) -> runtime::Task<Result<u128>> {
      looked_up.push_back(key);
      if (failing.count(key)) co_return Err(std::string("store broke"));
      auto it = world.stored_balances.find(key);
      co_return it == world.stored_balances.end() ? u128{slot} : it->second;
    };
    return q;
  }
  BalanceListingSources listing() {
    return {[this] { return genesis; }, [this] { return keys; }};
  }
  http::Response ask(const std::string& query) { return test::run(handle_balances(sources(), listing(), query)); }
};

genesis::GenesisAccount genesis_account(std::string key, std::uint64_t balance) {
  genesis::GenesisAccount a;
  a.public_key = std::move(key);
  a.balance = balance;
  return a;
}

TEST(BalancesRoute, GenesisThenMemoryAccountsPaged) {
  BalancesRig rig;
  rig.genesis = {genesis_account("g1", 100), genesis_account("g2", 200)};
  rig.keys = {"g1", "m1", "m2", "bad"};
  rig.world.stored_balances = {{"g1", 10}, {"m1", kBig}, {"m2", 2}};
  rig.failing = {"g2", "bad"};
  test_support::CapturedLog log;

  EXPECT_EQ(rig.ask("").body,
            R"({"balances":{"g1":10,"g2":200,"m1":18446744073709551621,"m2":2},"limit":200,"offset":0,"total_count":4})");
  // g1 is looked up once; the failing genesis account keeps its genesis balance, the failing
  // in-memory account is left out.
  EXPECT_EQ(rig.looked_up, (std::vector<std::string>{"g1", "g2", "m1", "m2", "bad"}));
  EXPECT_TRUE(log.contains("⚠️ Failed to get balance for genesis account g2: store broke"));
  EXPECT_TRUE(log.contains("⚠️ Failed to get balance for account bad: store broke"));
  EXPECT_TRUE(log.contains("✅ Fetched 4 account balances"));

  struct Case {
    const char* query;
    std::uint64_t limit;
    std::uint64_t offset;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {"limit=5000", 1000, 0, {"g1", "g2", "m1", "m2"}},
      {"limit=abc", 200, 0, {"g1", "g2", "m1", "m2"}},
      {"limit=-1", 200, 0, {"g1", "g2", "m1", "m2"}},
      {"limit=", 200, 0, {"g1", "g2", "m1", "m2"}},
      {"limit=%2B2&offset=1", 2, 1, {"g2", "m1"}},
      {"limit=0", 0, 0, {}},
      {"offset=4", 200, 4, {}},
      {"offset=99", 200, 99, {}},
  };
  for (const auto& c : cases) {
    const json body = test::reply_body(rig.ask(c.query));
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["offset"], c.offset) << c.query;
    EXPECT_EQ(body["total_count"], 4) << c.query;
    std::vector<std::string> keys;
    for (const auto& [key, value] : body["balances"].items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.query;
  }
  EXPECT_TRUE(log.contains("📡 Fetching account balances (limit=1000, offset=0)"));
}

TEST(BalancesRoute, NoLatestSlotIsAPlainServerError) {
  BalancesRig rig;
  rig.genesis = {genesis_account("g1", 100)};
  rig.world.latest_slot = Err(std::string("no accounts directory"));
  test_support::CapturedLog log;
  const http::Response reply = rig.ask("");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.find('{'), std::string::npos);
  EXPECT_TRUE(rig.looked_up.empty());
  EXPECT_TRUE(log.contains("❌ Failed to get latest slot: no accounts directory"));
}

}  // namespace
}  // namespace velta::api
