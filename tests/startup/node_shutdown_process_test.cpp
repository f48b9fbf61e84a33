// The velta-node executable while it starts and while it stops under a stream of REST
// transfers: what clients are answered, and how the process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

constexpr const char* kShutdownApiKey = "shutdown-key";
constexpr const char* kShutdownKeyHeader = "x-api-key: shutdown-key\r\nContent-Type: application/json\r\n";

// Transfers from the devnet's genesis account on one anchor, each with its own amount.
class ShutdownTransfers {
 public:
  explicit ShutdownTransfers(const nlohmann::json& anchor)
      : key_(node::read_genesis_keypair_file(
                 (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json").string())
                 .value()
                 .value()),
        last_valid_slot_(test_support::json_u64(anchor, "last_valid_slot")) {
    auto bytes = util::hex_decode(anchor["recent_blockhash"].get<std::string>()).value();
    std::copy(bytes.begin(), bytes.end(), blockhash_.begin());
    crypto::Ed25519Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(0x60 + i);
    recipient_ = util::base58_encode(crypto::ed25519_keypair_from_seed(seed).public_key);
  }

  // The JSON body of transfer number `n`.
  std::string body(std::uint64_t n) const {
    transaction::Transaction tx;
    tx.transaction_type = transaction::TransactionType::Transfer;
    tx.from = util::base58_encode(key_.public_key);
    tx.public_key = tx.from;
    tx.to = recipient_;
    tx.amount = 1'000 + n;
    tx.fee = 5'000;
    tx.last_valid_slot = last_valid_slot_;
    tx.recent_blockhash = blockhash_;
    tx.signature = util::base58_encode(crypto::ed25519_sign(key_, transaction::canonical_signing_message(tx, false)));
    return transaction::transaction_to_value(tx).value().dump();
  }

 private:
  crypto::KeyPair key_;
  std::uint64_t last_valid_slot_;
  Hash32 blockhash_{};
  std::string recipient_;
};

// Replies to submissions, split by whether the request went out after the node had logged the
// first shutdown step.
struct SubmissionTally {
  std::mutex mutex;
  std::map<int, std::size_t> before;  // status -> count; 0: no reply
  std::map<int, std::size_t> after;
  std::map<int, std::string> refusals;  // the first body of each refusal status
  void add(bool after_shutdown, int status, const std::string& body) {
    std::lock_guard lock(mutex);
    ++(after_shutdown ? after : before)[status];
    if (status != 202) refusals.try_emplace(status, body);
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out = "before:";
    for (const auto& [status, n] : before) out += " " + std::to_string(status) + "x" + std::to_string(n);
    out += " after:";
    for (const auto& [status, n] : after) out += " " + std::to_string(status) + "x" + std::to_string(n);
    for (const auto& [status, body] : refusals) out += "\n" + std::to_string(status) + ": " + body;
    return out;
  }
};

class NodeShutdown : public test_support::NodeProcessFixture {
 protected:
  // The wait status of the node once it ends within `limit`; nothing (and killed) otherwise.
  static std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }

  // Starts the devnet validator producing blocks at once; its pid.
  pid_t start_validator() {
    config_["disable_consensus"] = false;
    write_config();
    return start({"--config", config_path()},
                 {std::string("API_KEYS=") + kShutdownApiKey, "DISABLE_AUTO_SYNC=1", test_support::kNoProductionWaits[0],
                  test_support::kNoProductionWaits[1]});
  }
};

// Under a steady stream of transfers, SIGTERM ends the node with status 0, and no submission
// sent once shutdown has begun is accepted: each is answered 503 (or finds the port closed).
// Three rounds on the same data folder.
TEST_F(NodeShutdown, SigtermUnderTransferLoadRefusesNewTransfersAndExitsZero) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = start_validator();
    ASSERT_GT(pid, 0);
    // An anchor on a produced block (genesis anchors expire at slot 2048, long past).
    std::optional<nlohmann::json> anchor;
    ASSERT_TRUE(wait_until(pid, [&] {
      anchor = get_json("/blockchain/recent_blockhash");
      return anchor && test_support::json_u64(*anchor, "last_valid_slot") > 2048;
    })) << log_text();
    const ShutdownTransfers transfers(*anchor);

    SubmissionTally tally;
    std::atomic<bool> shutdown_logged{false};
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> accepted{0};
    // Each connection comes from the next of 200 loopback addresses and carries at most 40
    // requests, so the per-address submission limit never answers for the node.
    std::atomic<unsigned> next_address{0};
    auto connect = [&] {
      const std::string from = "127.0.0." + std::to_string(2 + next_address++ % 200);
      return std::make_unique<network::testing::HttpClient>(http_port(), from.c_str());
    };
    std::vector<std::thread> clients;
    for (std::uint64_t c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        auto client = connect();
        std::size_t carried = 0;
        for (std::uint64_t n = c + 4 * 1'000'000 * static_cast<std::uint64_t>(round); !ended.load(); n += 4) {
          const bool after = shutdown_logged.load();
          auto reply = client->request("POST", "/transactions/submit", kShutdownKeyHeader, transfers.body(n));
          tally.add(after, reply ? reply->status : 0, reply ? reply->body : std::string());
          if (reply && reply->status == 202) ++accepted;
          if (!reply && after) std::this_thread::sleep_for(5ms);  // the port may be closed for good
          if (!reply || ++carried == 40) {
            client = connect();
            carried = 0;
          }
        }
      });
    }
    const bool loaded = wait_until(pid, [&] { return accepted.load() >= 50; }, 60s);
    ::kill(pid, SIGTERM);
    const bool logged = wait_until(pid, [&] { return log_text().find("[SHUTDOWN 1/5]") != std::string::npos; }, 30s);
    shutdown_logged = true;
    const std::optional<int> status = wait_for_exit(pid, 60s);
    ended = true;
    for (auto& t : clients) t.join();

    const std::string output = log_text();
    SCOPED_TRACE(tally.text());
    ASSERT_TRUE(loaded) << output;
    ASSERT_TRUE(logged) << output;
    ASSERT_TRUE(status) << output;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << output;
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << output;
    EXPECT_EQ(tally.after[202], 0u) << output;
    EXPECT_GT(tally.after[503], 0u);
    EXPECT_NE(output.find("[SHUTDOWN 5/5] Shutdown complete. All state persisted."), std::string::npos);
    if (HasFailure()) return;
  }
}

// While the node starts, the early server answers the routes of the full server 503 (never
// 404); once the node is up they are answered by the full server.
TEST_F(NodeShutdown, FullRoutesAnswer503WhileTheNodeStarts) {
  const pid_t pid = start_validator();
  ASSERT_GT(pid, 0);
  std::map<std::string, std::map<int, std::size_t>> seen;  // route -> status -> count
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/health"}, {"GET", "/api/health"}, {"POST", "/transactions/submit"}};
  ASSERT_TRUE(wait_until(pid, [&] {
    if (log_text().find("Node is up") != std::string::npos) return true;
    for (const auto& [method, path] : routes) {
      network::testing::HttpClient client(http_port());
      if (!client.connected()) return false;
      auto reply = client.request(method, path, kShutdownKeyHeader, method == "POST" ? "{}" : "");
      if (reply) ++seen[path][reply->status];
    }
    return false;
  }, 90s)) << log_text();
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(seen[path][404], 0u) << path;
    EXPECT_GT(seen[path][503], 0u) << path;
  }
  auto health = get_json("/api/health");
  ASSERT_TRUE(health) << log_text();
  EXPECT_TRUE(health->contains("finality_progress"));
  auto [stopped, took] = stop(pid, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

}  // namespace
}  // namespace velta::startup
