// The devnet validator stopped at random moments (SIGTERM, Ctrl+C, kill -9), some under a
// stream of signed transfers, always finalizes again soon after the restart; and once the
// shutdown has begun it produces, proposes and votes on nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "testing/node_process.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::json_u64;
using test_support::kNoProductionWaits;

// What a node writes when it produces, proposes or votes on a block.
const char* const kProductionLines[] = {
    "[VORNIC FINALITY-ONLY] Staged local proposal",
    "[LEADER AUTO-VOTE] Creating self-vote",
    "[VORNIC] Leader vote accepted",
    "[SELF-VOTE DB] Persisted own vote credits",
};

// Sends signed transfers from the genesis account to the node, one every few milliseconds, on a
// thread of its own until stopped; each transfer moves a different amount, so none repeats.
class TransferStream {
 public:
  explicit TransferStream(std::uint16_t port) : port_(port), thread_([this] { loop(); }) {}
  ~TransferStream() { stop(); }
  TransferStream(const TransferStream&) = delete;
  TransferStream& operator=(const TransferStream&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t accepted() const { return accepted_; }

 private:
  void loop() {
    static const auto sender =
        node::read_genesis_keypair_file(
            (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json").string())
            .value()
            .value();
    crypto::Ed25519Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(0x60 + i);
    const std::string recipient = util::base58_encode(crypto::ed25519_keypair_from_seed(seed).public_key);
    static std::atomic<std::uint64_t> amount{1};
    while (!stopping_) {
      std::this_thread::sleep_for(5ms);  // pacing, not waiting
      network::testing::HttpClient anchor_client(port_);
      auto anchor_reply = anchor_client.request("GET", "/blockchain/recent_blockhash");
      if (!anchor_reply || anchor_reply->status != 200) continue;
      auto anchor = nlohmann::json::parse(anchor_reply->body, nullptr, false);
      if (anchor.is_discarded() || !anchor.contains("recent_blockhash")) continue;
      auto hash = util::hex_decode(anchor["recent_blockhash"].get<std::string>());
      if (!hash || hash->size() != 32) continue;
      for (int burst = 0; burst < 10 && !stopping_; ++burst) {
        transaction::Transaction tx;
        tx.transaction_type = transaction::TransactionType::Transfer;
        tx.from = util::base58_encode(sender.public_key);
        tx.public_key = tx.from;
        tx.to = recipient;
        tx.amount = amount++;
        tx.fee = 5'000;
        tx.last_valid_slot = json_u64(anchor, "last_valid_slot");
        std::copy(hash->begin(), hash->end(), tx.recent_blockhash.begin());
        tx.signature =
            util::base58_encode(crypto::ed25519_sign(sender, transaction::canonical_signing_message(tx, false)));
        network::testing::HttpClient client(port_);
        auto reply = client.request("POST", "/transactions/submit",
                                    "x-api-key: restart-key\r\nContent-Type: application/json\r\n",
                                    transaction::transaction_to_value(tx).value().dump());
        if (reply && reply->status == 202) ++accepted_;
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

using NodeRestart = test_support::NodeProcessFixture;

TEST_F(NodeRestart, EveryStopIsFollowedByFinalityAndNothingIsProducedOnceShutdownBegins) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {"API_KEYS=restart-key", "DISABLE_AUTO_SYNC=TRUE", kNoProductionWaits[0],
                                        kNoProductionWaits[1]};
  std::mt19937 rng(std::random_device{}());
  // A graceful stop takes its 2.5 s of shutdown steps, so kills come more often.
  const int kSignals[] = {SIGTERM, SIGKILL, SIGINT, SIGKILL, SIGKILL};
  constexpr int kRounds = 21;
  std::size_t transfers = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int signal = kSignals[round % 5];
    const bool loaded = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << " signal " << signal << (loaded ? " under load" : ""));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start({"--config", config_path()}, env);
    ASSERT_GT(pid, 0);

    // The finalized slot the node came back with, then a later one within 10 seconds.
    std::uint64_t restored = 0;
    ASSERT_TRUE(wait_until(pid, [&] {
      auto info = get_json("/api/chain_info");
      if (info) restored = json_u64(*info, "finalized_slot");
      return info.has_value();
    })) << log_text();
    const bool finalized = wait_until(
        pid,
        [&] {
          auto info = get_json("/api/chain_info");
          return info && json_u64(*info, "finalized_slot") > restored;
        },
        10s);
    ASSERT_TRUE(finalized) << "no block finalized within 10 s after slot " << restored << " ("
                           << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    started)
                                  .count()
                           << " ms after the start)\n"
                           << log_text();

    // A random moment of the node's work, with or without transfers coming in.
    std::optional<TransferStream> stream;
    if (loaded) stream.emplace(http_port());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(rng)));
    auto [stopped, took] = stop(pid, signal);
    if (stream) {
      stream->stop();
      transfers += stream->accepted();
    }
    if (signal == SIGKILL) continue;
    const std::size_t shutdown_at = stopped.output.find("[SHUTDOWN 1/5]");
    ASSERT_NE(shutdown_at, std::string::npos) << stopped.output;
    for (const char* line : kProductionLines) {
      EXPECT_EQ(stopped.output.find(line, shutdown_at), std::string::npos) << line << "\n"
                                                                           << stopped.output.substr(shutdown_at);
    }
  }
  EXPECT_GT(transfers, 0u);
}

}  // namespace
}  // namespace velta::startup
