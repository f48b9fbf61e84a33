#include "startup/validator_accounts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/ed25519.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_accounts_check.hpp"
#include "genesis/genesis_init.hpp"
#include "genesis/support.hpp"
#include "netparams/network.hpp"
#include "node/config.hpp"
#include "quellon/quellon_validator_manager.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

template <class T>
T accounts_run(runtime::Task<T> task) {
  return runtime::run_to_completion(std::move(task));
}

std::string accounts_fresh_key() { return util::base58_encode(crypto::ed25519_generate().public_key); }

Bytes accounts_le8(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The main database of a node in a temporary folder.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() {
    auto db = storage::Database::initialize(dir_.sub("db"), storage::DatabaseIdentity{"n", "p"});
    if (!db) throw std::runtime_error(db.error());
    database_ = *db;
    store_ = database_->db_handle();
    manager_ = std::make_shared<quellon::QuellonValidatorManager>(store_);
  }
  std::optional<Bytes> row(std::string_view cf, const std::string& key) {
    return store_->get(store_->cf(cf), key).value();
  }
  void put(std::string_view cf, const std::string& key, ByteView value) {
    ASSERT_TRUE(store_->put(store_->cf(cf), key, value));
  }
  std::uint64_t total_of(const std::string& key) {
    auto value = row(storage::STAKE_CF, "val_total:" + key);
    return value && value->size() == 8 ? staking_le(*value) : 0;
  }
  static std::uint64_t staking_le(const Bytes& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }

  test_support::TempDir dir_;
  std::shared_ptr<storage::Database> database_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<quellon::QuellonValidatorManager> manager_;
};

TEST_F(AccountsTest, DelegateStakeWritesTheRecordAndRaisesTheTotal) {
  const std::string k = "ValidatorKeyText";
  CapturedLog log("info");
  ASSERT_TRUE(accounts_run(delegate_stake(store_, k, k, 500)));
  Bytes expected = accounts_le8(k.size());
  expected.insert(expected.end(), k.begin(), k.end());
  Bytes more = accounts_le8(k.size());
  more.insert(more.end(), k.begin(), k.end());
  expected.insert(expected.end(), more.begin(), more.end());
  for (auto v : {accounts_le8(500), accounts_le8(0)}) expected.insert(expected.end(), v.begin(), v.end());
  EXPECT_EQ(row(storage::STAKE_CF, k + ":" + k), expected);
  EXPECT_EQ(total_of(k), 500U);
  EXPECT_TRUE(log.contains("[STAKE] Delegator ValidatorKey staked 500 to validator ValidatorKey (total=500)"));

  ASSERT_TRUE(accounts_run(delegate_stake(store_, k, k, UINT64_MAX)));
  EXPECT_EQ(total_of(k), UINT64_MAX);  // saturates

  put(storage::STAKE_CF, "val_total:" + k, Bytes{1, 2, 3, 4});  // not 8 bytes: counts as 0
  ASSERT_TRUE(accounts_run(delegate_stake(store_, k, k, 7)));
  EXPECT_EQ(total_of(k), 7U);

  test_support::TempDir other;
  auto bare = storage::Store::open(other.sub("db"), std::vector<std::string_view>{"default"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(accounts_run(delegate_stake(*bare, k, k, 1)).error(), "STAKE_CF missing");
}

node::NodeConfig accounts_config(std::vector<node::KnownValidator> list, bool dynamic = false) {
  node::NodeConfig config;
  node::ValidatorDiscoveryConfig discovery;
  discovery.bootstrap_validators = std::move(list);
  discovery.allow_dynamic_validators = dynamic;
  config.validator_discovery = discovery;
  return config;
}

TEST_F(AccountsTest, BootstrapWritesNothingUnlessFreshValidator) {
  const std::string k = accounts_fresh_key();
  const auto config = accounts_config({{k, 1000, {}, {}}});
  for (auto [fresh, validator] : {std::pair{true, false}, {false, true}, {false, false}}) {
    CapturedLog log("info");
    auto manager = accounts_run(register_bootstrap_validators(store_, config, {fresh, validator}));
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(log.contains(fmt::format(
        "[GENESIS] Skipping bootstrap validator account creation (fresh_init={}, validator_runtime={})", fresh,
        validator)));
    EXPECT_TRUE(log.contains("[GENESIS] Refreshing ValidatorSetManager from Quellon accounts..."));
    EXPECT_FALSE(row(storage::VOTE_ACCOUNTS_CF, "vote_" + k));
  }
  CapturedLog log("info");
  accounts_run(register_bootstrap_validators(store_, node::NodeConfig{}, {true, true}));
  EXPECT_TRUE(log.has("No validator_discovery config - no genesis validators created", util::log::Level::warn));
  accounts_run(register_bootstrap_validators(store_, accounts_config({}), {true, true}));
  EXPECT_TRUE(log.contains("   Found 0 bootstrap validators in config"));
  EXPECT_TRUE(log.contains("[GENESIS] Bootstrap validator registration complete"));
}

TEST_F(AccountsTest, BootstrapValidatorsAreRegisteredOneByOne) {
  const std::string a = accounts_fresh_key();     // stake 1000
  const std::string zero = accounts_fresh_key();  // stake 0: accounts, no delegation
  const std::string staked = accounts_fresh_key();
  put(storage::STAKE_CF, "val_total:" + staked, accounts_le8(42));  // already staked: no second delegation
  CapturedLog log("info");
  accounts_run(register_bootstrap_validators(
      store_, accounts_config({{"short", 5, {}, {}}, {a, 1000, {}, {}}, {zero, 0, {}, {}}, {staked, 9, {}, {}}}),
      {true, true}));
  EXPECT_TRUE(log.has("   Failed to create accounts for short: decode b58: ", util::log::Level::warn) ||
              log.has("   Failed to create accounts for short: invalid pubkey length", util::log::Level::warn));
  EXPECT_FALSE(row(storage::VOTE_ACCOUNTS_CF, "vote_short"));
  EXPECT_TRUE(log.contains(fmt::format("   Created Quellon accounts for {} (stake: 1000)", a.substr(0, 12))));
  EXPECT_TRUE(log.contains(fmt::format("[QUELLON] Created vote account vote_{} for validator {}", a.substr(0, 7),
                                       a.substr(0, 12))));
  EXPECT_EQ(total_of(a), 1000U);
  EXPECT_TRUE(row(storage::STAKE_CF, a + ":" + a));
  auto stake = quellon::stake_account_of(*codec::compact_decode<quellon::ProgramAccount>(
      *row(storage::STAKE_ACCOUNTS_CF, "stake_" + a)));
  EXPECT_EQ(stake->delegation->stake, 1000U);
  EXPECT_EQ(stake->delegation->voter, "vote_" + a);
  auto raw = util::base58_decode(a);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(store_->get(store_->cf(storage::VALIDATORS_CF), *raw).value());  // placeholder record
  EXPECT_TRUE(row(storage::VOTE_ACCOUNTS_CF, "vote_" + zero));
  EXPECT_FALSE(row(storage::STAKE_CF, zero + ":" + zero));
  EXPECT_EQ(total_of(staked), 42U);
  EXPECT_FALSE(row(storage::STAKE_CF, staked + ":" + staked));

  // A repeated fresh start changes nothing: the accounts exist and the total is nonzero.
  CapturedLog again("info");
  accounts_run(register_bootstrap_validators(store_, accounts_config({{a, 1000, {}, {}}}), {true, true}));
  EXPECT_FALSE(again.contains("[QUELLON] Created"));
  EXPECT_EQ(total_of(a), 1000U);
}

TEST_F(AccountsTest, GenesisAccountsKeepThePersistedGenesisValid) {
  const auto manifest = genesis::embedded_genesis_manifest();
  ASSERT_TRUE(genesis::genesis_one_time_init(*database_, *manifest));
  CapturedLog log("info");
  const std::size_t created = accounts_run(create_genesis_validator_accounts(*manager_, {true, true}));
  const auto table = genesis_validator_table();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(created, table.size());
  EXPECT_TRUE(log.contains(fmt::format("[GENESIS BOOTSTRAP] Created Quellon accounts for {} genesis validators",
                                       table.size())));
  // The rewritten rows are the ones genesis wrote, so the next start's check still passes.
  EXPECT_TRUE(genesis::verify_genesis_state(*database_, *manifest, genesis::GenesisCheckDepth::Full));
  EXPECT_EQ(accounts_run(create_genesis_validator_accounts(*manager_, {true, true})), table.size());  // replaced, not skipped

  CapturedLog skip("info");
  EXPECT_EQ(accounts_run(create_genesis_validator_accounts(*manager_, {false, true})), 0U);
  EXPECT_TRUE(skip.contains("[GENESIS BOOTSTRAP] Skipping local mutation (fresh_init=false, validator_runtime=true)"));

  // The validator set at epoch 0: every genesis validator with its genesis stake.
  CapturedLog listing("info");
  accounts_run(log_initial_validator_set(*manager_));
  EXPECT_TRUE(listing.contains(fmt::format("[QUELLON] Computed {} active validators from stake accounts", table.size())));
  for (const auto& entry : table) {
    EXPECT_TRUE(listing.contains(fmt::format("{} - {:>15} tessel active stake", entry.pubkey, entry.stake)))
        << entry.pubkey;
  }
  EXPECT_EQ(listing.count("---------------------------------------------------------------"), 2U);
}

TEST_F(AccountsTest, GenesisValidatorWithoutManifestAccountsGetsFreshOnes) {
  // A genesis whose manifest holds no vote or stake account for the built-in validators.
  const genesis::test::TestGenesisDocs docs;
  genesis::ScopedTestGenesis test_genesis(docs.config(), docs.accounts());
  ASSERT_TRUE(test_genesis.ok()) << test_genesis.status().error();
  const auto table = genesis_validator_table();
  EXPECT_EQ(accounts_run(create_genesis_validator_accounts(*manager_, {true, true})), table.size());
  for (const auto& entry : table) {
    auto vote = quellon::vote_account_of(
        *codec::compact_decode<quellon::ProgramAccount>(*row(storage::VOTE_ACCOUNTS_CF, "vote_" + entry.pubkey)));
    EXPECT_EQ(vote->node_pubkey, entry.pubkey);
    EXPECT_EQ(vote->commission, 0);
    auto stake = quellon::stake_account_of(
        *codec::compact_decode<quellon::ProgramAccount>(*row(storage::STAKE_ACCOUNTS_CF, "stake_" + entry.pubkey)));
    EXPECT_EQ(stake->delegation->stake, entry.stake);
    EXPECT_EQ(stake->delegation->activation_epoch, 0U);
  }
}

TEST_F(AccountsTest, InitialSetFailureIsOnlyWarned) {
  quellon::ProgramAccount broken{"stake_X", quellon::AccountOwner::Stake, 0, Bytes{9}};
  put(storage::STAKE_ACCOUNTS_CF, "stake_X", *codec::compact_encode(broken));
  CapturedLog log("info");
  accounts_run(log_initial_validator_set(*manager_));
  EXPECT_TRUE(log.has("[QUELLON] Failed to compute initial validator set: ", util::log::Level::warn));
  EXPECT_TRUE(log.has("   Will retry at next epoch boundary", util::log::Level::warn));
  EXPECT_TRUE(log.contains("[QUELLON] Quellon-style validator system initialized"));
}

TEST_F(AccountsTest, MigrationStandInNeedsNothing) {
  CapturedLog log("info");
  accounts_run(run_account_migration(*manager_, {true, true}));
  EXPECT_TRUE(log.contains("[QUELLON MIGRATION] No migration needed (all validators have accounts)"));
  accounts_run(run_account_migration(*manager_, {true, false}));
  EXPECT_TRUE(log.contains("[QUELLON MIGRATION] Skipping automatic account creation (fresh_init=true, validator_runtime=false)"));
}

TEST(StaticAllowlist, IsTheBuiltInGenesisValidators) {
  const auto allowlist = static_validator_allowlist();
  EXPECT_EQ(allowlist, static_validator_allowlist());
  EXPECT_EQ(allowlist.size(), netparams::built_in_network().stake_table.size());
  for (const auto& entry : netparams::built_in_network().stake_table) {
    EXPECT_TRUE(allowlist.contains(std::string(entry.pubkey)));
    std::string upper(entry.pubkey);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != entry.pubkey) {
      EXPECT_FALSE(allowlist.contains(upper));
    }
  }
}

TEST_F(AccountsTest, PurgeRemovesAccountsOutsideTheAllowlist) {
  const std::string allowed(netparams::built_in_network().stake_table.front().pubkey);
  for (const std::string& key : {"vote_" + allowed, std::string("vote_X"), std::string("vote_"), std::string("vote"),
                                std::string("votes")}) {
    put(storage::VOTE_ACCOUNTS_CF, key, Bytes{1});
  }
  for (const std::string& key : {"stake_" + allowed, std::string("stake_X"), std::string("stake")}) {
    put(storage::STAKE_ACCOUNTS_CF, key, Bytes{1});
  }
  const auto config = accounts_config({});
  {
    ScopedEnv env("ALLOW_PERMISSIONLESS_VALIDATORS", "1");
    CapturedLog log("info");
    accounts_run(run_allowlist_purge(*manager_, config, true));
    EXPECT_TRUE(log.contains("[QUELLON PURGE] Skipped for fullnode/recovery or permissionless mode"));
    EXPECT_TRUE(row(storage::VOTE_ACCOUNTS_CF, "vote_X"));
  }
  // Skipped: a full node, no validator_discovery section, dynamic validators allowed.
  EXPECT_FALSE(allowlist_purge_wanted(config, false));
  EXPECT_FALSE(allowlist_purge_wanted(node::NodeConfig{}, true));
  EXPECT_FALSE(allowlist_purge_wanted(accounts_config({}, true), true));
  for (const char* value : {"true", "01", " 1"}) {
    ScopedEnv env("ALLOW_PERMISSIONLESS_VALIDATORS", value);
    EXPECT_TRUE(allowlist_purge_wanted(config, true)) << value;
  }

  ScopedEnv env("ALLOW_PERMISSIONLESS_VALIDATORS", "true");
  CapturedLog log("info");
  accounts_run(run_allowlist_purge(*manager_, config, true));
  EXPECT_TRUE(log.has("[QUELLON PURGE] Removed 2 vote and 1 stake accounts not in static allowlist",
                      util::log::Level::warn));
  EXPECT_TRUE(row(storage::VOTE_ACCOUNTS_CF, "vote_" + allowed));
  EXPECT_TRUE(row(storage::STAKE_ACCOUNTS_CF, "stake_" + allowed));
  for (const char* kept : {"vote", "votes"}) EXPECT_TRUE(row(storage::VOTE_ACCOUNTS_CF, kept));
  EXPECT_FALSE(row(storage::VOTE_ACCOUNTS_CF, "vote_"));
  EXPECT_FALSE(row(storage::VOTE_ACCOUNTS_CF, "vote_X"));
  EXPECT_FALSE(row(storage::STAKE_ACCOUNTS_CF, "stake_X"));

  CapturedLog clean("info");
  accounts_run(run_allowlist_purge(*manager_, config, true));
  EXPECT_TRUE(clean.has("[QUELLON PURGE] No disallowed accounts found (static-only clean)", util::log::Level::info));

  test_support::TempDir other;
  auto bare = storage::Store::open(other.sub("db"), std::vector<std::string_view>{"default", "vote_accounts"});
  ASSERT_TRUE(bare);
  quellon::QuellonValidatorManager without_stake(*bare);
  EXPECT_EQ(accounts_run(purge_disallowed_accounts(without_stake, {})).error(), "Stake CF not found");
}

TEST_F(AccountsTest, AssemblyOnAFreshValidatorPurgesAPlantedValidator) {
  ASSERT_TRUE(genesis::genesis_one_time_init(*database_, *genesis::embedded_genesis_manifest()));
  const std::string planted = accounts_fresh_key();
  ASSERT_TRUE(accounts_run(manager_->store_vote_account("vote_" + planted, planted, planted, planted, 0)));
  ASSERT_TRUE(accounts_run(manager_->store_stake_account("stake_" + planted, "vote_" + planted, planted, planted,
                                                5'000'000'000, 0)));
  ScopedEnv env("ALLOW_PERMISSIONLESS_VALIDATORS", std::nullopt);
  CapturedLog log("info");
  auto manager = accounts_run(assemble_quellon_accounts(store_, accounts_config({}), {true, true}));
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(row(storage::VOTE_ACCOUNTS_CF, "vote_" + planted));
  const auto table = genesis_validator_table();
  auto cache = manager->cache->try_read();
  ASSERT_TRUE(cache);
  ASSERT_EQ((*cache)->validators.size(), table.size());
  std::uint64_t total = 0;
  for (const auto& entry : table) total += entry.stake;
  EXPECT_EQ((*cache)->total_stake, total);
  EXPECT_TRUE(genesis::verify_genesis_state(*database_, *genesis::embedded_genesis_manifest(),
                                            genesis::GenesisCheckDepth::Full));
}

}  // namespace
}  // namespace velta::startup
