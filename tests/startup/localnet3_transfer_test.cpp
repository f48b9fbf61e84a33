// A transfer submitted over REST to one localnet3 validator reaches the others and is finalized
// in the same block on all three.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "network/http_client.hpp"
#include "node/node_identity.hpp"
#include "testing/node_process.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;
using namespace std::chrono_literals;

// A transfer of `amount` from localnet3's funded treasury key to a fresh key, anchored at the
// /blockchain/recent_blockhash reply `anchor`.
transaction::Transaction localnet3_transfer(const nlohmann::json& anchor, std::uint64_t amount) {
  const auto key = node::read_genesis_keypair_file((std::filesystem::path(VELTA_SOURCE_DIR) / "config" / "networks" /
                                                    "localnet3" / "genesis_keypair.json")
                                                       .string())
                       .value()
                       .value();
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(0x70 + i);
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = util::base58_encode(key.public_key);
  tx.public_key = tx.from;
  tx.to = util::base58_encode(crypto::ed25519_keypair_from_seed(seed).public_key);
  tx.amount = amount;
  tx.fee = 5'000;
  tx.last_valid_slot = test_support::json_u64(anchor, "last_valid_slot");
  const auto anchor_bytes = util::hex_decode(anchor["recent_blockhash"].get<std::string>());
  EXPECT_TRUE(anchor_bytes && anchor_bytes->size() == 32) << anchor.dump();
  if (anchor_bytes && anchor_bytes->size() == 32) {
    std::copy(anchor_bytes->begin(), anchor_bytes->end(), tx.recent_blockhash.begin());
  }
  tx.signature = util::base58_encode(crypto::ed25519_sign(key, transaction::canonical_signing_message(tx, false)));
  return tx;
}

TEST(Localnet3Transfer, ATransferSentToOneValidatorIsFinalizedOnAll) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0", "API_KEYS=localnet-key"};
  ASSERT_TRUE(cluster.start_all());
  ASSERT_TRUE(cluster.wait_for_first_finality()) << cluster.log_tails();

  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(cluster.wait_for(2, [&] { return (anchor = cluster.get_json(2, "/blockchain/recent_blockhash")).has_value(); }))
      << cluster.log_text(2);
  const transaction::Transaction tx = localnet3_transfer(*anchor, 4'321);
  network::testing::HttpClient client(cluster.http_port(2));
  auto reply = client.request("POST", "/transactions/submit", "x-api-key: localnet-key\r\nContent-Type: application/json\r\n",
                              transaction::transaction_to_value(tx).value().dump());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 202) << reply->body;

  // Every validator knows it in a block, the same slot on each.
  std::optional<std::uint64_t> slot;
  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    std::optional<std::uint64_t> found;
    ASSERT_TRUE(cluster.wait_for(n, [&] {
      auto record = cluster.get_json(n, "/transaction/" + tx.signature);
      if (!record || !(*record)["slot"].is_number_unsigned()) return false;
      found = (*record)["slot"].get<std::uint64_t>();
      return true;
    })) << "node " << n << "\n" << cluster.log_tails();
    if (!slot) slot = found;
    EXPECT_EQ(found, slot) << "node " << n;
  }
  // Finalized everywhere, in the same block.
  ASSERT_TRUE(cluster.wait_for_finality_past(*slot, {1, 2, 3})) << cluster.log_tails();
  const std::string block = cluster.block_field(1, *slot, "blockhash");
  ASSERT_FALSE(block.empty());
  for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) EXPECT_EQ(cluster.block_field(n, *slot, "blockhash"), block);
}

}  // namespace
}  // namespace velta::startup
