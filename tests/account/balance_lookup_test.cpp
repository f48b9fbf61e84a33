#include "account/balance_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "account/account_entry.hpp"
#include "account/account_names.hpp"
#include "account/account_rebuild.hpp"
#include "crypto/blake3.hpp"
#include "quellon/program_account.hpp"
#include "runtime/timer.hpp"
#include "storage/ledger.hpp"
#include "storage/schema.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::account {
namespace {

namespace fs = std::filesystem;
using test::AccountStoreTest;

class BalanceLookupTest : public AccountStoreTest {
 public:
  FileResult<u128> lookup(const std::string& key, std::uint64_t slot = 1) {
    return run(get_account_balance(key, slot, db_));
  }
  std::optional<u128> cached(const std::string& key) {
    return run([](std::string k) -> runtime::Task<std::optional<u128>> {
      auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
      const u128* v = cache->peek(k);
      co_return v ? std::optional<u128>(*v) : std::nullopt;
    }(key));
  }
  void put_program_account(std::string_view family, const std::string& key, std::uint64_t amount) {
    quellon::ProgramAccount record{key, quellon::AccountOwner::Stake, amount, {}};
    ASSERT_TRUE(store().put(store().cf(family), key, *codec::compact_encode(record)));
  }
  AppendVecHandle slot_file(std::uint64_t slot) { return *APPENDVEC_CACHE().open(slot); }
  void write_key_file(const std::string& file, const std::string& text) {
    fs::create_directories("data/keys");
    std::ofstream(fs::path("data/keys") / file) << text;
  }

  test_support::ScopedEnv env_{node::kKeyDirVar, std::nullopt};
};

// Keys with a digit are public keys, not account names.
TEST_F(BalanceLookupTest, EachLayerAnswersAndIsCopiedIntoTheFasterOnes) {
  run([](std::string k) -> runtime::Task<void> { (co_await ACCOUNT_BALANCE_CACHE().write())->put(k, 1); }("cached1"));
  EXPECT_EQ(*lookup("cached1"), u128{1});

  ACCOUNTS().insert("inmem1", make_account_entry({2, std::nullopt}));
  EXPECT_EQ(*lookup("inmem1"), u128{2});
  EXPECT_EQ(cached("inmem1"), u128{2});

  put_account("stored1", {3, Bytes{7}});
  EXPECT_EQ(*lookup("stored1"), u128{3});
  EXPECT_EQ(cached("stored1"), u128{3});
  ASSERT_TRUE(ACCOUNTS().get("stored1"));
  EXPECT_FALSE(DIRTY_ACCOUNTS().contains("stored1"));

  put_program_account(storage::STAKE_ACCOUNTS_CF, "stake_staker1", 4);
  EXPECT_EQ(*lookup("staker1"), u128{4});
  EXPECT_EQ(cached("staker1"), u128{4});
  EXPECT_FALSE(ACCOUNTS().get("staker1"));

  put_program_account(storage::VOTE_ACCOUNTS_CF, "voter1", 5);
  EXPECT_EQ(*lookup("voter1"), u128{5});
  EXPECT_EQ(cached("voter1"), u128{5});

  ASSERT_TRUE(slot_file(9)->store("infile1", *encode_account_entry(AccountRaw{6, "infile1", Bytes{1}})));
  EXPECT_EQ(*lookup("infile1", 9), u128{6});
  EXPECT_EQ(cached("infile1"), u128{6});
  ASSERT_TRUE(ACCOUNTS().get("infile1"));
}

TEST_F(BalanceLookupTest, StakeRecordsFollowTheirFamilyRules) {
  put_program_account(storage::STAKE_CF, "only-in-stakes", 8);  // "stake_accounts" exists
  EXPECT_EQ(*lookup("only-in-stakes"), u128{0});
  put_program_account(storage::STAKE_ACCOUNTS_CF, "stake_stake_x", 8);
  EXPECT_EQ(*lookup("stake_x"), u128{0});  // already prefixed: no second read
}

TEST_F(BalanceLookupTest, AbsentKeyIsZeroAndCachesNothingNorCreatesFiles) {
  EXPECT_EQ(*lookup("NoSuchKey1", 77), u128{0});
  EXPECT_EQ(cached("NoSuchKey1"), std::nullopt);
  EXPECT_FALSE(ACCOUNTS().get("NoSuchKey1"));
  EXPECT_FALSE(fs::exists("data/validator_default/accounts/slot_77"));
}

TEST_F(BalanceLookupTest, SlotFileEntriesMustCarryTheirDigest) {
  auto file = slot_file(3);
  Bytes bad = *encode_account_entry(AccountRaw{6, "tampered1", std::nullopt});
  bad.back() ^= 1;
  ASSERT_TRUE(file->store("tampered1", bad));
  ASSERT_TRUE(file->store("short1", Bytes(10, 0)));
  const Hash32 empty_digest = crypto::blake3(ByteView{});
  ASSERT_TRUE(file->store("undecodable1", Bytes(empty_digest.begin(), empty_digest.end())));

  for (const char* key : {"tampered1", "short1"}) {
    auto r = lookup(key, 3);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, fmt::format("Checksum verification failed for account '{}' in AppendVec", key));
  }
  test::CapturedLog log;
  EXPECT_EQ(*lookup("undecodable1", 3), u128{0});
  EXPECT_TRUE(log.contains("Failed to deserialize AppendVec account for pubkey: undecodable1"));
}

// The published ledger is process-wide: this runs in a child process of its own, which
// removes its folder before it exits.
[[noreturn]] void ledger_index_lookup_and_exit(BalanceLookupTest& t, const fs::path& folder) {
  auto ledger_store = *storage::Store::open("ledger_db", storage::LEDGER_COLUMN_FAMILIES);
  auto ledger = std::make_shared<storage::DaridArozer>(ledger_store);
  storage::ULTRA_LEDGER.set(ledger);
  const std::string key = "indexed1";
  const Bytes data = *encode_account_entry(AccountRaw{9, key, std::nullopt});
  const auto placed = *t.slot_file(4)->append(key, data);
  const std::uint64_t offset = placed.offset + 16 + key.size();  // past both lengths and the key
  Bytes record(20, 0xEE);                                          // bytes from 12 on are not read
  for (int i = 0; i < 8; ++i) record[i] = static_cast<std::uint8_t>(offset >> (8 * i));
  for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
  (void)ledger_store->put(ledger_store->cf(storage::APPENDVEC_OFFSETS_CF), "slot_4_" + key, record);
  ledger->account_index->entries.insert_or_assign(key, storage::AccountIndexEntry{4, true});

  bool ok = t.lookup(key, 0).value_or(0) == 9 && ledger->account_index->location_fallbacks == 1 &&
            t.cached(key) == u128{9} && !ACCOUNTS().get(key);
  runtime::run_to_completion([]() -> runtime::Task<void> { (co_await ACCOUNT_BALANCE_CACHE().write())->clear(); }());
  ok = ok && t.lookup(key, 0).value_or(0) == 9 && ledger->account_index->location_hits == 1;
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(BalanceLookupTest, LedgerIndexPointsIntoTheAccountFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ledger_index_lookup_and_exit(*this, dir_.path()), ::testing::ExitedWithCode(0), "");
}

TEST(AccountNames, WhichKeysAreNames) {
  const struct {
    std::string key;
    bool name;
  } cases[] = {
      {"alice", true},
      {"alice1", false},
      {"bob-smith", false},
      {"", true},
      {std::string(19, 'a'), true},
      {std::string(20, 'a'), false},
      {"\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9", true},             // 9 Greek letters, 18 bytes
      {"\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba", false},  // 10, 20 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_account_name(c.key), c.name) << c.key;
}

TEST_F(BalanceLookupTest, NamesResolveThroughTheKeyFiles) {
  auto empty = lookup("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "No public key mapped for name: ");
  EXPECT_FALSE(fs::exists("data/keys"));  // a lookup does not create the directory

  write_key_file("alice.json", R"({"name":"alice","public_key":"AlicePub1","secret":"s"})");
  write_key_file("node-1.json", R"({"name":"node","public_key":"NodePub1"})");
  write_key_file("my-node-keys.json", "not json");
  std::ofstream("data/keys/notes.txt") << "x";
  fs::create_directories("data/keys/extra.json");

  auto missing = lookup("alice");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Account name 'alice' (pubkey: AlicePub1) not found or has no balance.");
  put_account("AlicePub1", {42, std::nullopt});
  EXPECT_EQ(*lookup("alice"), u128{42});
  EXPECT_EQ(lookup("bob").error().message, "No public key mapped for name: bob");

  // A new file is seen by the next lookup.
  write_key_file("bob.json", R"({"name":"bob","public_key":"BobPub1"})");
  put_account("BobPub1", {7, std::nullopt});
  EXPECT_EQ(*lookup("bob"), u128{7});
}

TEST_F(BalanceLookupTest, KeyFileErrorsNameTheFileNeverItsContent) {
  write_key_file("a.json", R"({"name":"a","public_key":5})");
  auto no_key = read_account_keypairs("data/keys");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "No public_key in data/keys/a.json");
  write_key_file("a.json", R"({"secret":"hunter2 oops)");
  auto bad = read_account_keypairs("data/keys");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to parse JSON");
  EXPECT_EQ(bad.error().cause.find("hunter2"), std::string::npos) << bad.error().cause;
  write_key_file("a.json", R"({"public_key":"P"})");
  EXPECT_EQ(read_account_keypairs("data/keys").error().message, "No name in data/keys/a.json");
}

// A lookup running beside the balance-cache rebuild finishes: neither waits on the other
// while holding what the other needs.
TEST_F(BalanceLookupTest, LookupBesideTheCacheRebuildFinishes) {
  for (int i = 0; i < 200; ++i) put_account("acct" + std::to_string(i), {static_cast<u128>(i), std::nullopt});
  ACCOUNTS().insert("acct5", make_account_entry({5, std::nullopt}));
  boost::asio::io_context ctx(1);
  int done = 0;
  auto body = [&]() -> runtime::Task<void> {
    for (int round = 0; round < 20; ++round) {
      boost::asio::co_spawn(ctx, repopulate_balance_cache(db_), boost::asio::detached);
      for (int i = 0; i < 10; ++i) {
        auto r = co_await get_account_balance("acct" + std::to_string(i), 1, db_);
        EXPECT_TRUE(r);
      }
    }
    ++done;
  };
  auto watched = [&]() -> runtime::Task<bool> {
    auto r = co_await runtime::with_timeout(body(), std::chrono::seconds(60));
    co_return r.has_value();
  };
  EXPECT_TRUE(runtime::run_to_completion(ctx, watched())) << "deadlock";
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace velta::account
