// The faucet, the hardening stage and the ecosystem stages on the real devnet validator.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "network/http_client.hpp"
#include "testing/node_process.hpp"
#include "util/base58.hpp"

namespace velta::test_support {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTreasury = "4Dte3MM2cYtcfVuMyaWHNSx5wFqdWbV68nkJXyvNCk18";
constexpr std::uint64_t kDrip = 100'000'000'000;

class FaucetProcess : public NodeProcessFixture {
 protected:
  void put_treasury_key() {
    node_process_fs::copy_file(node_process_fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" /
                                   "genesis_keypair.json",
                               dir_ / "genesis_keypair.json");
  }
  std::optional<network::testing::HttpReply> request_drip(const std::string& address) {
    network::testing::HttpClient client(http_port());
    return client.request("POST", "/faucet/request", "Content-Type: application/json\r\n",
                          nlohmann::json{{"address", address}}.dump());
  }
  static std::size_t position(const std::string& log, const std::string& line) {
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return at;
  }
  std::vector<std::string> env() const {
    return {"DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", kNoProductionWaits[0], kNoProductionWaits[1]};
  }
};

TEST_F(FaucetProcess, DripsThroughConsensusAndReportsItsTreasury) {
  put_treasury_key();
  config_["disable_consensus"] = false;
  write_config();
  pid_t pid = start({"--config", config_path()}, env());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] { return get_json("/blockchain/recent_blockhash").has_value(); })) << log_text();

  const std::string log = log_text();
  const std::size_t preflight = position(log, "🏭 Running pre-flight checks...");
  const std::size_t disk = position(log, "[PREFLIGHT] Disk Space — ");
  const std::size_t hardening = position(log, "🏭 Production hardening: ACTIVE (preflight=");
  const std::size_t security = position(log, "🔒 Security hardening: ACTIVE");
  const std::size_t innovations = position(log, "[STARTUP STAGE] INNOVATIONS_INITIALIZED");
  const std::size_t treasury = position(log, std::string("[STARTUP] Faucet treasury ") + kTreasury + " already has ");
  const std::size_t ecosystem = position(log, "[ECOSYSTEM] Faucet, Multisig, Indexer, Bridge, Exchange initialized");
  EXPECT_TRUE(preflight < disk && disk < hardening && hardening < security && security < innovations &&
              innovations < treasury && treasury < ecosystem);
  EXPECT_NE(log.find("MB free"), std::string::npos);
  EXPECT_NE(log.find("🏛️ [MAIN] Governance driver spawned (4s tick)"), std::string::npos);

  const auto treasury_before = balance_of(get_json(std::string("/balance/") + kTreasury));
  ASSERT_TRUE(treasury_before);
  const std::string fresh = util::base58_encode(crypto::ed25519_generate().public_key);
  {
    auto reply = request_drip(fresh);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body << "\n" << log_text();
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body["status"], "pending");
    EXPECT_EQ(body["tx_hash"].get<std::string>().size(), 64u);
  }
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> treasury_after;
  EXPECT_TRUE(wait_until(pid, [&] {
    received = balance_of(get_json("/balance/" + fresh));
    treasury_after = balance_of(get_json(std::string("/balance/") + kTreasury));
    return received && *received == kDrip && treasury_after && *treasury_after != *treasury_before;
  }, 120s)) << log_text();
  ASSERT_TRUE(treasury_after);
  EXPECT_EQ(*treasury_before - *treasury_after, kDrip + 5000);
  {
    auto reply = request_drip(fresh);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["code"], "RATE_LIMITED");
  }
  const auto stats = get_json("/faucet/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(json_u64(*stats, "total_requests_today"), 1u);
  EXPECT_EQ(json_u64(*stats, "total_dispensed_tessel"), kDrip);

  const auto [stopped, took] = stop(pid, SIGTERM);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("🏭 Received SIGTERM"), std::string::npos);
  EXPECT_NE(stopped.output.find("🏭 Graceful shutdown initiated (timeout: 30s)"), std::string::npos);
  EXPECT_NE(stopped.output.find("SIGTERM received. Initiating graceful shutdown..."), std::string::npos);

  // A restart reports the lowered balance and writes nothing.
  pid = start({"--config", config_path()}, env());
  ASSERT_GT(pid, 0);
  const std::string expected = std::string("[STARTUP] Faucet treasury ") + kTreasury + " already has ";
  ASSERT_TRUE(wait_until(pid, [&] { return log_text().find("[ECOSYSTEM]") != std::string::npos; })) << log_text();
  const std::string restarted = log_text();
  const std::size_t at = restarted.find(expected);
  ASSERT_NE(at, std::string::npos) << restarted;
  const std::uint64_t reported = std::stoull(restarted.substr(at + expected.size()));
  EXPECT_LE(reported, *treasury_after);
  EXPECT_EQ(restarted.find("holds no funds"), std::string::npos);
  EXPECT_EQ(stop(pid, SIGTERM).first.status, 0);
}

TEST_F(FaucetProcess, WithoutTheKeyFileTheFaucetRefusesAndTheServicesStart) {
  const pid_t pid = start({"--config", config_path()}, env());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] { return get_json("/faucet/stats").has_value(); })) << log_text();
  const std::string log = log_text();
  EXPECT_EQ(count(log, "[STARTUP] genesis_keypair.json not found ("), 1u);
  EXPECT_NE(log.find("[ECOSYSTEM] Faucet, Multisig, Indexer, Bridge, Exchange initialized"), std::string::npos);
  auto reply = request_drip("someone");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["error"], "faucet disabled on this node");
  EXPECT_EQ(stop(pid, SIGINT).first.status, 0);
}

}  // namespace
}  // namespace velta::test_support
