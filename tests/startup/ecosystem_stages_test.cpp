#include "startup/ecosystem_stages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account/account_data.hpp"
#include "faucet/faucet_state.hpp"
#include "node/assembly/innovations.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using util::log::Level;

TEST(InnovationStage, CallsTheMakersInOrderAndEndsWithTheMarker) {
  // The Lumet pipeline is process-wide: one start per process. Its settings for 16 CPUs below.
  EXPECT_EQ(node::InnovationConfig::defaults(16).lumet.threads, 16u);
  {
    const std::size_t cpus = 2;
    const int threads = 4;
    CapturedLog log;
    node::InnovationCells cells;
    start_innovation_suite_stage(cells, cpus, "node-1", "4Dte3MM2cYtcfVuMyaWHNSx5wFqdWbV68nkJXyvNCk18");
    const auto lines = log.messages();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "[INNOVATIONS] Initializing Velta v2 Innovation Suite...");
    EXPECT_EQ(lines[lines.size() - 2], "🚀 [INNOVATIONS] Velta v2 Innovation Suite initialization complete!");
    EXPECT_EQ(lines.back(), "[STARTUP STAGE] INNOVATIONS_INITIALIZED");
    std::vector<std::string> order;
    for (const char* tag : {"[SPILLWAY]", "[AFFINITY]", "[TEMPORAL]", "[LUMET]", "Optimistic concurrency"}) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(tag) != std::string::npos) {
          order.push_back(std::to_string(i));
          break;
        }
      }
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); }));
    EXPECT_TRUE(log.contains(fmt::format("     {} execution threads, wavefront size: 8192, 64 lock shards, adaptive=ON", threads)))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(cells.affinity.is_set());
    EXPECT_TRUE(cells.lumet.is_set());
  }
}

struct TreasuryRig {
  TreasuryRig() {
    keypair = crypto::ed25519_generate();
    address = util::base58_encode(keypair.public_key);
  }
  std::string write_legacy(std::vector<int> bytes) {
    std::string text = "{\"keypair\": [";
    for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
    text += "]}";
    const std::string path = (dir.path() / "genesis_keypair.json").string();
    std::ofstream(path) << text;
    return path;
  }
  std::vector<int> key_bytes() const {
    const auto serialized = crypto::serialize_keypair(keypair);
    return std::vector<int>(serialized.data(), serialized.data() + 64);
  }
  std::shared_ptr<storage::Database> database() {
    if (!db) db = storage::Database::initialize((dir.path() / "db").string(), storage::DatabaseIdentity{"t", "t"}).value();
    return db;
  }
  void put_balance(u128 balance) {
    const Bytes value = codec::compact_encode(account::AccountData{balance, std::nullopt}).value();
    ASSERT_TRUE(storage::put_in_column_family(*database(), storage::ACCOUNTS_CF, address, value));
  }
  std::optional<Bytes> stored() {
    return database()->db().get(database()->db().cf(storage::ACCOUNTS_CF), address).value();
  }

  test_support::TempDir dir;
  crypto::KeyPair keypair;
  std::string address;
  std::shared_ptr<storage::Database> db;
};

TEST(FaucetTreasury, KeyFileForms) {
  TreasuryRig rig;
  {
    CapturedLog log;
    EXPECT_FALSE(read_treasury_keypair((rig.dir.path() / "absent.json").string()));
    EXPECT_EQ(log.count("[STARTUP] genesis_keypair.json not found ("), 1u);
    EXPECT_EQ(log.messages().size(), 1u);
  }
  std::vector<int> bytes = rig.key_bytes();
  const std::string path = rig.write_legacy(bytes);
  {
    test_support::ScopedEnv env(crypto::kAllowPlaintextKeysVar, std::nullopt);
    CapturedLog log;
    EXPECT_FALSE(read_treasury_keypair(path));
    EXPECT_TRUE(log.has("[STARTUP] genesis_keypair.json: ", Level::warn));
  }
  test_support::ScopedEnv allow(crypto::kAllowPlaintextKeysVar, "1");
  EXPECT_TRUE(read_treasury_keypair(path));
  bytes.pop_back();
  rig.write_legacy(bytes);
  {
    CapturedLog log;
    EXPECT_FALSE(read_treasury_keypair(path));
    EXPECT_TRUE(log.contains("Expected 64 bytes in keypair, found 63"));
  }
  bytes.push_back(256);
  rig.write_legacy(bytes);
  {
    CapturedLog log;
    EXPECT_FALSE(read_treasury_keypair(path));
    EXPECT_TRUE(log.contains("keypair byte out of range: 256"));
  }
}

TEST(FaucetTreasury, EncryptedKeyFileReadsWithThePassphrase) {
  TreasuryRig rig;
  constexpr std::string_view kPhrase = "pass phrase";
  const std::string text =
      crypto::encrypt_keypair(crypto::serialize_keypair(rig.keypair), ByteView(reinterpret_cast<const std::uint8_t*>(kPhrase.data()), kPhrase.size()), rig.address).value();
  const std::string path = (rig.dir.path() / "genesis_keypair.json").string();
  std::ofstream(path) << text;
  crypto::set_key_passphrase_for_testing("pass phrase");
  const auto loaded = read_treasury_keypair(path);
  crypto::set_key_passphrase_for_testing(std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key, rig.keypair.public_key);
}

TEST(FaucetTreasury, ReportsTheBalanceAndNeverWrites) {
  TreasuryRig rig;
  {
    CapturedLog log;
    report_treasury_balance(rig.address, rig.database().get());
    EXPECT_TRUE(log.has("[STARTUP] Faucet treasury " + rig.address + " holds no funds", Level::warn));
    EXPECT_FALSE(rig.stored());
  }
  rig.put_balance(0);
  const auto zero = rig.stored();
  {
    CapturedLog log;
    report_treasury_balance(rig.address, rig.database().get());
    EXPECT_TRUE(log.contains("holds no funds"));
    EXPECT_EQ(rig.stored(), zero);
  }
  rig.put_balance(5);
  for (int start = 0; start < 2; ++start) {
    CapturedLog log;
    report_treasury_balance(rig.address, rig.database().get());
    EXPECT_TRUE(log.has("[STARTUP] Faucet treasury " + rig.address + " already has 5 tessel", Level::info));
  }
}

TEST(FaucetTreasury, StartRegistersTheKeyPairAndTheFaucet) {
  TreasuryRig rig;
  test_support::ScopedEnv allow(crypto::kAllowPlaintextKeysVar, "1");
  const std::string path = rig.write_legacy(rig.key_bytes());
  start_faucet_with_treasury(path, nullptr);
  ASSERT_TRUE(faucet::faucet_state());
  EXPECT_EQ(faucet::faucet_state()->drip_amount, faucet::kDefaultDripAmount);
  ASSERT_NE(faucet::faucet_treasury_keypair(), nullptr);
  EXPECT_TRUE(*faucet::faucet_treasury_keypair() == crypto::serialize_keypair(rig.keypair));
}

}  // namespace
}  // namespace velta::startup
