// The shipped networks: their documents parse, commit to the genesis hash their
// network.json records, and their development key files are sound.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "crypto/ed25519.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_block.hpp"
#include "netparams/network.hpp"
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "support.hpp"
#include "util/base58.hpp"

namespace velta::genesis {
namespace {

using test::networks_dir;
using test::read_file;

json::Value parse_json_file(const std::filesystem::path& path) {
  auto v = json::parse_value(read_file(path));
  EXPECT_TRUE(v) << path;
  return v ? *v : json::Value();
}

// The base58 public key of a key file, after checking that its secret derives it.
std::string checked_key_file_public(const std::filesystem::path& path) {
  auto doc = parse_json_file(path);
  const auto& arr = doc.at("keypair");
  EXPECT_EQ(arr.size(), 64u) << path;
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pub{};
  for (std::size_t i = 0; i < 32; ++i) {
    seed[i] = arr.at(i).get<std::uint8_t>();
    pub[i] = arr.at(32 + i).get<std::uint8_t>();
  }
  auto kp = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
  EXPECT_EQ(kp.public_key, pub) << path;
  std::string b58 = util::base58_encode(pub);
  EXPECT_EQ(doc.at("public_key").get<std::string>(), b58) << path;
  return b58;
}

TEST(Networks, DocumentsProduceTheRecordedGenesisHash) {
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(networks_dir())) {
    if (!entry.is_directory()) continue;
    const auto dir = entry.path();
    SCOPED_TRACE(dir.filename().string());
    seen.insert(dir.filename().string());
    auto constants = parse_json_file(dir / "network.json");
    ScopedTestGenesis scoped(read_file(dir / "genesis.json"), read_file(dir / "genesis_accounts.json"));
    ASSERT_TRUE(scoped.ok()) << scoped.status().error();
    EXPECT_EQ(canonical_genesis_block().hash, constants.at("genesis_hash").get<std::string>());
    EXPECT_EQ(constants.at("cluster_id").get<std::string>().size(), netparams::kClusterIdLen);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"devnet", "localnet3"}));
}

TEST(Networks, BuiltInNetworkMatchesItsConstants) {
  const auto& net = netparams::built_in_network();
  EXPECT_EQ(compute_genesis_hash().hash, net.canonical_genesis_hash);
  EXPECT_EQ(builtin_canonical_genesis_hash(), net.canonical_genesis_hash);
  EXPECT_EQ(net.genesis_config_json, read_file(networks_dir() / net.name / "genesis.json"));
  EXPECT_EQ(net.genesis_accounts_json, read_file(networks_dir() / net.name / "genesis_accounts.json"));
  auto id = netparams::cluster_identifier();
  EXPECT_EQ(std::string(id.begin(), id.end()), net.cluster_id);
  EXPECT_EQ(netparams::cluster_identifier_hex().size(), 64u);
  // Every validator of the built-in genesis is in the stake table with its stake.
  auto manifest = embedded_genesis_manifest();
  ASSERT_EQ(net.stake_table.size(), manifest->validators.size());
  for (std::size_t i = 0; i < net.stake_table.size(); ++i) {
    EXPECT_EQ(net.stake_table[i].pubkey, manifest->validators[i].pubkey);
    EXPECT_EQ(net.stake_table[i].stake, manifest->validators[i].stake);
  }
}

TEST(Networks, ShapeAndDevelopmentKeys) {
  struct Shape {
    std::string name;
    std::vector<std::string> validator_key_files;
  };
  const Shape shapes[] = {
      {"devnet", {"validator_keypair.json"}},
      {"localnet3", {"validator1_keypair.json", "validator2_keypair.json", "validator3_keypair.json"}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto dir = networks_dir() / shape.name;
    auto manifest = parse_genesis_config(read_file(dir / "genesis.json"), read_file(dir / "genesis_accounts.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_EQ(manifest->validators.size(), shape.validator_key_files.size());
    for (std::size_t i = 0; i < shape.validator_key_files.size(); ++i) {
      std::string pub = checked_key_file_public(dir / shape.validator_key_files[i]);
      EXPECT_EQ(manifest->validators[i].pubkey, pub);
      EXPECT_EQ(manifest->validators[i].stake, manifest->validators[0].stake);  // equal stake
      EXPECT_TRUE(netparams::is_development_key(pub));
    }
    // The faucet treasury is the account of the shipped genesis key pair.
    std::string treasury = checked_key_file_public(dir / "genesis_keypair.json");
    EXPECT_TRUE(netparams::is_development_key(treasury));
    std::map<std::string, std::string> by_name;
    for (const auto& a : manifest->accounts) by_name[a.name] = a.public_key;
    EXPECT_EQ(by_name["faucet_treasury"], treasury);
    EXPECT_TRUE(by_name.contains("genesis"));
    EXPECT_TRUE(by_name.contains("test_recipient"));
    EXPECT_EQ(manifest->accounts.size(), 3 + 3 * shape.validator_key_files.size());
  }
  EXPECT_FALSE(netparams::is_development_key("11111111111111111111111111111111"));
}

}  // namespace
}  // namespace velta::genesis
