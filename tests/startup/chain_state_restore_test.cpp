// The start-up restore of balances and burned supply from the database.
#include "startup/chain_state_restore.hpp"

#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;

Bytes restore_be16(u128 v) {
  Bytes out(16);
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

TEST(ChainStateRestore, LoadsDecodableRowsAndTakesTheBurnedSupplyOff) {
  TempDir dir;
  auto db = storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
  auto& store = db->db();
  auto accounts = store.cf(storage::ACCOUNTS_CF);
  ASSERT_TRUE(store.put(accounts, "data", codec::compact_encode(account::AccountData{70, std::nullopt}).value()));
  ASSERT_TRUE(store.put(accounts, "raw", codec::compact_encode(account::AccountRaw{80, "raw", std::nullopt}).value()));
  ASSERT_TRUE(store.put(accounts, "short", Bytes(15, 1)));
  ASSERT_TRUE(store.put(accounts, "no-tag", Bytes(16, 1)));
  ASSERT_TRUE(store.put(store.cf(storage::META_CF), storage::META_BURNED_SUPPLY, restore_be16(500)));

  auto state = std::make_shared<blockchain::ChainLock>();
  {
    auto chain = runtime::run_to_completion(state->write());
    chain->balances["kept"] = 5;
    chain->balances["data"] = 1;
    chain->total_supply = 300;
  }
  CapturedLog log;
  runtime::run_to_completion(restore_blockchain_state_from_db(db, state));
  auto chain = runtime::run_to_completion(state->read());
  const std::map<std::string, u128> expected = {{"data", 70}, {"kept", 5}, {"raw", 80}};
  EXPECT_EQ(chain->balances, expected);
  EXPECT_EQ(chain->burned_supply, u128{500});
  EXPECT_EQ(chain->total_supply, u128{0});
  EXPECT_TRUE(log.contains("🔥 [RESTORE] get_burned_supply() returned 500 tessel from META_CF"));
  EXPECT_TRUE(log.contains("🔥 [RESTORE] Restored burned_supply=500 tessel (total_supply adjusted to 0)"));
  EXPECT_TRUE(log.contains("✅ BlockchainState restored from RocksDB into memory."));
}

TEST(ChainStateRestore, NoBurnedSupplyChangesNoSupply) {
  TempDir dir;
  auto db = storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
  auto state = std::make_shared<blockchain::ChainLock>();
  runtime::run_to_completion(state->write())->total_supply = 300;
  CapturedLog log;
  runtime::run_to_completion(restore_blockchain_state_from_db(db, state));
  EXPECT_EQ(runtime::run_to_completion(state->read())->total_supply, u128{300});
  EXPECT_TRUE(log.contains("returned 0 tessel from META_CF"));
  EXPECT_FALSE(log.contains("Restored burned_supply"));
}

}  // namespace
}  // namespace velta::startup
