// Building the chain state at start-up from the genesis documents and the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "blockchain/genesis_block.hpp"
#include "blockchain/state/chain_construction.hpp"
#include "blockchain/state/recent_hashes.hpp"
#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_records.hpp"
#include "genesis/manifest_checks.hpp"
#include "netparams/network.hpp"
#include "runtime/testing.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "support.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::blockchain::test {
namespace {

std::array<std::uint8_t, 32> test_public_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

// One validator V with stake and vote accounts, a funded account with storage, a funded one
// without, and an empty one.
struct ConstructionDocs {
  std::string validator = util::base58_encode(test_public_key(9));
  std::string config() const {
    return R"({"block":{"index":0},"validators":[{"pubkey":")" + validator +
           R"(","stake":5000,"balance":700}],"genesis_time":1})";
  }
  std::string accounts(std::uint64_t treasury = 1000) const {
    return fmt::format(
        R"([{{"name":"genesis","public_key":"treasury","balance":{}}},)"
        R"({{"name":"validator","public_key":"{}","balance":700,"storage_string":"validator"}},)"
        R"({{"name":"empty","public_key":"empty","balance":0,"account_type":"balance"}},)"
        R"({{"name":"vote","public_key":"vote_{}","balance":0,"account_type":"vote","validator_identity":"{}","last_vote_slot":0}},)"
        R"({{"name":"stake","public_key":"stake_{}","balance":5000,"account_type":"stake","validator_identity":"{}"}}])",
        treasury, validator, validator, validator, validator, validator);
  }
};

Bytes account_value(std::uint64_t balance) { return *codec::compact_encode(account::AccountData{balance, {}}); }

class ConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(genesis_.ok()) << genesis_.status().error();
    account::ACCOUNTS().clear();
    account::clear_account_caches();
    db_ = storage::testing::open_main(dir_);
  }
  void TearDown() override {
    account::ACCOUNTS().clear();
    account::clear_account_caches();
  }
  Result<Blockchain> construct(bool allow_genesis_writes) {
    return runtime::run_to_completion(construct_blockchain(db_, allow_genesis_writes));
  }
  void put(std::string_view cf, storage::BytesRef key, storage::BytesRef value) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(cf), key, value));
  }

  ConstructionDocs docs_;
  genesis::ScopedTestGenesis genesis_{docs_.config(), docs_.accounts()};
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
};

TEST_F(ConstructionTest, FreshDatabaseHydratesRegularAccounts) {
  CapturedLog log("info");
  auto built = construct(true);
  ASSERT_TRUE(built) << built.error();
  const Blockchain& chain = *built;
  const Block genesis = canonical_genesis_block();
  ASSERT_EQ(chain.chain.size(), 1u);
  EXPECT_EQ(chain.chain.front(), genesis);
  EXPECT_EQ(chain.latest_block_hash, genesis.hash);
  EXPECT_EQ(chain.block_index_by_hash(), (Blockchain::HashIndex{{genesis.hash, 0}}));
  EXPECT_EQ(chain.slot_positions, (std::unordered_map<std::uint64_t, std::size_t>{{0, 0}}));
  EXPECT_EQ(chain.total_supply, 1000u + 700u + 5000u);
  EXPECT_EQ(RECENT_HASHES().entries().front().slot, 0u);
  EXPECT_EQ(util::hex_encode(RECENT_HASHES().entries().front().hash), genesis.hash);

  // Balance cache: non-zero balance accounts; ACCOUNTS: every balance account.
  {
    auto cache = runtime::run_to_completion(account::ACCOUNT_BALANCE_CACHE().read());
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_EQ(*cache->peek("treasury"), 1000u);
    EXPECT_EQ(*cache->peek(docs_.validator), 700u);
  }
  EXPECT_EQ(account::ACCOUNTS().len(), 3u);
  EXPECT_FALSE(account::ACCOUNTS().contains("stake_" + docs_.validator));
  EXPECT_FALSE(account::ACCOUNTS().contains("vote_" + docs_.validator));
  EXPECT_EQ((*account::ACCOUNTS().get("treasury")->try_read())->storage, std::nullopt);
  EXPECT_EQ((*account::ACCOUNTS().get(docs_.validator)->try_read())->storage, Bytes({'v', 'a', 'l', 'i', 'd', 'a', 't', 'o', 'r'}));
  EXPECT_EQ(chain.balances, (std::map<std::string, u128>{{"treasury", 1000}, {docs_.validator, 700}, {"empty", 0}}));

  EXPECT_TRUE(log.contains("Primed RECENT_HASHES with genesis block hash: " + genesis.hash));
  EXPECT_TRUE(log.contains("Pinning Genesis header to cluster ID: [86, 69, 76, 84, 65, "));
  EXPECT_TRUE(log.contains("Supply cap check passed: genesis 6700 <= MAX_SUPPLY 999999999000000000 (0.0000% of cap)"));
  EXPECT_TRUE(log.contains("[GENESIS] Hydrated 2 regular account balances from the atomically committed manifest"));
  EXPECT_TRUE(log.contains("Genesis initialized: 5 total accounts (1 stake, 1 vote, 3 balance)"));
  EXPECT_TRUE(log.contains("[GENESIS LOAD] Loaded 0 validators with total stake 0 into memory"));
  EXPECT_TRUE(log.contains("[FIX-8E] Seeded 3 genesis balances into RAM overlay"));
  EXPECT_TRUE(log.contains("Genesis state created successfully. Genesis block hash indexed."));
}

TEST_F(ConstructionTest, ExistingDatabaseLeavesTheCachesAlone) {
  put(storage::META_CF, storage::META_ACCOUNTS_COMMITTED_SLOT, storage::be8(77));
  put(storage::META_CF, storage::META_LATEST_BLOCK_INDEX, storage::be8(12));
  put(storage::ACCOUNTS_CF, std::string("\xff\xfe", 2), account_value(1));  // key not UTF-8
  put(storage::ACCOUNTS_CF, "short", Bytes(15, 0));                          // value too short
  CapturedLog log("info");
  ASSERT_TRUE(construct(false));
  EXPECT_TRUE(log.contains(
      "[GENESIS] Account cache hydration skipped for existing state (allow_genesis_writes=false, "
      "accounts_committed_slot=77, latest_block_height=12, has_account_rows=false)"));
  EXPECT_EQ(account::ACCOUNTS().len(), 0u);
  EXPECT_EQ(runtime::run_to_completion(account::ACCOUNT_BALANCE_CACHE().read())->size(), 0u);

  put(storage::ACCOUNTS_CF, "zz-valid", account_value(3));
  log.clear();
  ASSERT_TRUE(construct(false));
  EXPECT_TRUE(log.contains("has_account_rows=true)"));
}

TEST_F(ConstructionTest, CheckAccountBalanceIsComparedWithItsGenesisBalance) {
  const std::string key(netparams::built_in_network().check_account);
  std::string accounts = docs_.accounts();
  accounts.insert(accounts.rfind(']'), R"(,{"name":"check","public_key":")" + key + R"(","balance":4242})");
  genesis::ScopedTestGenesis with_check(docs_.config(), accounts);
  ASSERT_TRUE(with_check.ok()) << with_check.status().error();
  struct Case {
    Bytes value;
    std::string line;  // empty: no verify line at all
  };
  const Case cases[] = {
      {account_value(4242), "[GENESIS VERIFY] Balance matches expected genesis value 4242"},
      {account_value(42), "[GENESIS VERIFY] Balance 42 differs from expected genesis 4242 (may be from prior state)"},
      {Bytes(15, 0), ""},
  };
  for (const auto& c : cases) {
    put(storage::ACCOUNTS_CF, key, c.value);
    CapturedLog log("info");
    ASSERT_TRUE(construct(false));
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("[GENESIS VERIFY]"));
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
      EXPECT_TRUE(log.contains("[GENESIS VERIFY] " + key + " Balance = "));
    }
  }
}

TEST_F(ConstructionTest, CheckAccountOutsideTheGenesisHasNoExpectation) {
  const std::string key(netparams::built_in_network().check_account);
  put(storage::ACCOUNTS_CF, key, account_value(5'000'000'000));
  CapturedLog log("info");
  ASSERT_TRUE(construct(false));
  EXPECT_TRUE(log.contains("[GENESIS VERIFY] " + key + " Balance = 5000000000"));
  EXPECT_FALSE(log.contains("[GENESIS VERIFY] Balance "));
}

TEST_F(ConstructionTest, ValidatorsAreLoadedIntoTheLeaderView) {
  const auto first = test_public_key(1);
  const auto second = test_public_key(2);
  put(storage::VALIDATORS_CF, first, *codec::compact_encode(genesis::ValidatorInfo{first, 300}));
  put(storage::VALIDATORS_CF, second, *codec::compact_encode(genesis::ValidatorInfo{second, 400}));
  put(storage::VALIDATORS_CF, test_public_key(3), Bytes{1, 2, 3});  // does not decode
  CapturedLog log("info");
  auto built = construct(true);
  ASSERT_TRUE(built);
  const auto list = built->leader_view->snapshot();
  EXPECT_EQ(list->validators.size(), 2u);
  EXPECT_EQ(list->total_stake, 700u);
  EXPECT_TRUE(log.contains("[GENESIS LOAD] Loaded validator " + util::base58_encode(first).substr(0, 12) +
                           " with stake 300 from database"));
  EXPECT_TRUE(log.contains("[GENESIS LOAD] Loaded 2 validators with total stake 700 into memory"));
  EXPECT_EQ(log.count("[GENESIS LOAD] Loaded validator"), 2u);
}

TEST(ValidatorRecord, KeyMustBeAValidPoint) {
  const auto key = test_public_key(4);
  auto good = genesis::decode_validator_record(*codec::compact_encode(genesis::ValidatorInfo{key, 9}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->stake, 9u);
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_EQ(genesis::decode_validator_record(*codec::compact_encode(genesis::ValidatorInfo{not_a_point, 9})).error().message,
            "Cannot decompress Edwards point");
}

TEST(GenesisSupply, CapIsInclusive) {
  genesis::GenesisAccount a;
  a.balance = genesis::MAX_SUPPLY - 5;
  genesis::GenesisAccount b;
  b.balance = 5;
  EXPECT_EQ(check_genesis_supply(std::vector{a, b}).value(), genesis::MAX_SUPPLY);
  b.balance = 6;
  auto over = check_genesis_supply(std::vector{a, b});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "FATAL: Genesis total supply 999999999000000001 exceeds MAX_SUPPLY 999999999000000000  -  aborting");
}

std::string read_repo_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every shipped network names as its check account one of its own genesis accounts, and the
// built-in one is compiled in.
TEST(NetworkCheckAccount, IsAGenesisAccountOfEachNetwork) {
  const auto networks = std::filesystem::path(VELTA_SOURCE_DIR) / "config" / "networks";
  std::size_t checked = 0;
  for (const auto& dir : std::filesystem::directory_iterator(networks)) {
    if (!dir.is_directory()) continue;
    const auto constants = nlohmann::json::parse(read_repo_file(dir.path() / "network.json"));
    const std::string key = constants.at("check_account").get<std::string>();
    EXPECT_EQ(key.size(), 44u) << dir.path();
    auto manifest = genesis::parse_genesis_config(read_repo_file(dir.path() / "genesis.json"),
                                                  read_repo_file(dir.path() / "genesis_accounts.json"));
    ASSERT_TRUE(manifest) << dir.path();
    EXPECT_TRUE(std::any_of(manifest->accounts.begin(), manifest->accounts.end(),
                            [&](const genesis::GenesisAccount& a) { return a.public_key == key; }))
        << dir.path();
    if (dir.path().filename() == netparams::built_in_network().name) {
      EXPECT_EQ(netparams::built_in_network().check_account, key);
    }
    ++checked;
  }
  EXPECT_GE(checked, 2u);
}

}  // namespace
}  // namespace velta::blockchain::test
