// A devnet validator killed (-9) right after a burst of accepted transfers keeps each of them:
// after the restart every one is finalized or refused with a logged reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/node_process.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
namespace recovery_fs = std::filesystem;
using NodeRecoveryProcess = test_support::NodeProcessFixture;

constexpr std::size_t kRecoveryBurst = 300;
constexpr const char* kRecoveryApiKey = "recovery-key";

// Transfers of distinct amounts from the devnet's genesis account, anchored at `anchor`.
std::vector<transaction::Transaction> recovery_transfers(const nlohmann::json& anchor, std::size_t n) {
  const auto key = node::read_genesis_keypair_file(
                       (recovery_fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json")
                           .string())
                       .value()
                       .value();
  const auto anchor_bytes = util::hex_decode(anchor["recent_blockhash"].get<std::string>()).value();
  crypto::Ed25519Seed seed;
  std::fill(seed.data(), seed.data() + seed.size(), std::uint8_t{0x5a});
  const std::string recipient = util::base58_encode(crypto::ed25519_keypair_from_seed(seed).public_key);
  std::vector<transaction::Transaction> txs;
  for (std::size_t i = 0; i < n; ++i) {
    transaction::Transaction tx;
    tx.transaction_type = transaction::TransactionType::Transfer;
    tx.from = util::base58_encode(key.public_key);
    tx.public_key = tx.from;
    tx.to = recipient;
    tx.amount = 1'000 + i;
    tx.fee = 5'000;
    tx.last_valid_slot = test_support::json_u64(anchor, "last_valid_slot");
    std::copy(anchor_bytes.begin(), anchor_bytes.end(), tx.recent_blockhash.begin());
    tx.signature = util::base58_encode(crypto::ed25519_sign(key, transaction::canonical_signing_message(tx, false)));
    txs.push_back(std::move(tx));
  }
  return txs;
}

TEST_F(NodeRecoveryProcess, TransfersAcceptedBeforeAKillAreFinalizedOrRefusedAfterTheRestart) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {std::string("API_KEYS=") + kRecoveryApiKey, "DISABLE_AUTO_SYNC=TRUE",
                                        test_support::kNoProductionWaits[0], test_support::kNoProductionWaits[1]};
  const pid_t first = start({"--config", config_path()}, env);
  ASSERT_GT(first, 0);
  // An anchor comes once something is final.
  ASSERT_TRUE(wait_until(first, [&] {
    auto info = get_json("/api/chain_info");
    return info && test_support::json_u64(*info, "finalized_slot") > 0;
  })) << log_text();
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(first, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();

  // The burst, on one connection; the node is killed right after the last acceptance.
  std::vector<std::string> accepted;
  {
    network::testing::HttpClient client(http_port());
    const std::string headers = std::string("x-api-key: ") + kRecoveryApiKey + "\r\nContent-Type: application/json\r\n";
    for (const auto& tx : recovery_transfers(*anchor, kRecoveryBurst)) {
      auto reply = client.request("POST", "/transactions/submit", headers,
                                  transaction::transaction_to_value(tx).value().dump());
      ASSERT_TRUE(reply) << log_text();
      if (reply->status == 202) accepted.push_back(tx.signature);
    }
  }
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_FALSE(accepted.empty()) << log_text();
  const std::string killed_log = log_text();

  const pid_t second = start({"--config", config_path()}, env);
  ASSERT_GT(second, 0);
  const std::regex recovered_line(R"(Unconfirmed transactions recovered: (\d+) re-admitted, (\d+) removed)");
  std::smatch counts;
  std::string restarted_log;
  ASSERT_TRUE(wait_until(second, [&] {
    restarted_log = log_text();
    return std::regex_search(restarted_log, counts, recovered_line);
  })) << restarted_log;
  // The last transfers were acknowledged but not yet in a block when the node died.
  EXPECT_GT(std::stoul(counts[1].str()) + std::stoul(counts[2].str()), 0u) << counts[0].str();

  // Each accepted transfer ends finalized or refused with its reason in the log.
  std::vector<std::string> open = accepted;
  std::uint64_t last_tx_slot = 0;
  const bool settled = wait_until(
      second,
      [&] {
        const std::string log = log_text();
        const auto info = get_json("/api/chain_info");
        const std::uint64_t finalized = info ? test_support::json_u64(*info, "finalized_slot") : 0;
        std::erase_if(open, [&](const std::string& signature) {
          if (log.find("(sig=" + signature + ") refused: ") != std::string::npos) return true;
          auto found = get_json("/transaction/" + signature);
          if (!found || !(*found)["slot"].is_number_unsigned()) return false;
          const auto slot = (*found)["slot"].get<std::uint64_t>();
          last_tx_slot = std::max(last_tx_slot, slot);
          return slot <= finalized;
        });
        return open.empty();
      },
      120s);
  ASSERT_TRUE(settled) << open.size() << " of " << accepted.size() << " accepted transfers lost, first "
                       << (open.empty() ? "" : open.front()) << "\n"
                       << log_text();

  // Once a later slot is final and the node has stopped, every committed transfer has left the
  // unconfirmed store.
  ASSERT_TRUE(wait_until(second, [&] {
    auto info = get_json("/api/chain_info");
    return info && test_support::json_u64(*info, "finalized_slot") > last_tx_slot;
  })) << log_text();
  // The removals go through the background writer: a clean stop lets it drain.
  ::kill(second, SIGTERM);
  ::waitpid(second, &status, 0);
  auto db = storage::Store::open((dir_ / "data" / "database").string(), storage::MAIN_COLUMN_FAMILIES).value();
  storage::Cursor left = db->cursor(db->cf(storage::UNCONFIRMED_TX_CF));
  std::size_t entries = 0;
  for (left.seek_to_first(); left.valid(); left.next()) ++entries;
  EXPECT_EQ(entries, 0u) << log_text();
}

}  // namespace
}  // namespace velta::startup
