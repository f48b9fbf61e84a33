#include "faucet/faucet_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/keypair_file.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"

namespace velta::faucet {
namespace {

struct RouteRig {
  RouteRig() {
    services.chain_id = [this] { return chain_id; };
    services.built_network = "devnet";
    services.state = [this] { return state; };
    services.treasury_keypair = [this] { return keypair ? &*keypair : nullptr; };
    services.anchor = [this]() -> runtime::Task<std::optional<api::CanonicalAnchor>> { co_return anchor; };
    services.database_ready = [this] { return database_ready; };
    services.submit = [this](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
      submitted.push_back(tx);
      co_return submit_reply;
    };
    services.wall_millis = [] { return std::uint64_t{1'700'000'000'123}; };
    keypair = crypto::serialize_keypair(treasury);
  }
  std::pair<std::uint16_t, nlohmann::json> request(std::string address, std::optional<u128> amount = std::nullopt) {
    auto s = std::make_shared<const FaucetRouteServices>(services);
    http::Response r = runtime::run_to_completion(handle_faucet_request(FaucetRequest{std::move(address), amount}, s));
    return {r.status, nlohmann::json::parse(r.body)};
  }

  crypto::KeyPair treasury = crypto::ed25519_generate();
  FaucetRouteServices services;
  std::optional<std::string> chain_id;
  std::shared_ptr<FaucetState> state =
      std::make_shared<FaucetState>(kDefaultDripAmount, kDefaultCooldownSecs, kDefaultDailyLimit, true);
  std::optional<FaucetKeypairBytes> keypair;
  std::optional<api::CanonicalAnchor> anchor = api::CanonicalAnchor{std::string(64, 'a'), 100};
  bool database_ready = true;
  tx_fabric::SubmitReply submit_reply{200, R"({"status":"ok"})"};
  std::vector<transaction::Transaction> submitted;
};

std::vector<std::string> keys(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& item : body.items()) out.push_back(item.key());
  return out;
}

TEST(FaucetRoute, SubmitsASignedTransferFromTheTreasury) {
  test_support::CapturedLog log;
  RouteRig rig;
  const auto [status, body] = rig.request("recipient", u128{500'000'000'000});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"address", "amount", "message", "status", "success", "tx_hash"}));
  EXPECT_EQ(body["amount"], 100'000'000'000u);
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["message"], "Dripped 100000000000 tessel to recipient (pending block inclusion)");
  ASSERT_EQ(rig.submitted.size(), 1u);
  const transaction::Transaction& tx = rig.submitted[0];
  const std::string treasury = util::base58_encode(rig.treasury.public_key);
  EXPECT_EQ(tx.from, treasury);
  EXPECT_EQ(tx.public_key, treasury);
  EXPECT_EQ(tx.to, "recipient");
  EXPECT_EQ(tx.last_valid_slot, 2148u);
  EXPECT_EQ(tx.fee, 5000u);
  EXPECT_EQ(tx.compute_units, 200u);
  EXPECT_EQ(tx.timestamp, 1'700'000'000'123u);
  EXPECT_EQ(tx.origin, transaction::TxOrigin::Local);
  EXPECT_EQ(tx.read_set, (std::vector<std::string>{treasury, "recipient"}));
  EXPECT_EQ(body["tx_hash"], tx.tx_hash);
  EXPECT_EQ(tx.tx_hash.size(), 64u);
  const Bytes message = transaction::canonical_signing_message(tx, false);
  EXPECT_TRUE(crypto::ed25519_verify(rig.treasury.public_key, message, util::base58_decode(tx.signature).value()));
  EXPECT_EQ(rig.state->faucet_stats().total_dispensed_tessel, kDefaultDripAmount);
  EXPECT_TRUE(log.contains("tx_hash=" + tx.tx_hash.substr(0, 12)));
  EXPECT_FALSE(log.contains(tx.tx_hash.substr(0, 13)));
  // A second request within the cooldown.
  const auto [again, refused] = rig.request("recipient");
  EXPECT_EQ(again, 429);
  EXPECT_EQ(refused["code"], "RATE_LIMITED");
  EXPECT_EQ(refused["error"], "Rate limited. Try again in 60 seconds");
}

TEST(FaucetRoute, AmountIsCutToTheDrip) {
  for (auto [asked, sent] : {std::pair<std::optional<u128>, u128>{u128{5}, 5}, {std::nullopt, kDefaultDripAmount}}) {
    RouteRig rig;
    EXPECT_EQ(rig.request("a", asked).first, 200);
    EXPECT_EQ(rig.submitted.at(0).amount, sent);
  }
}

TEST(FaucetRoute, ReplyTable) {
  struct Case {
    const char* name;
    void (*setup)(RouteRig&);
    std::string address;
    std::uint16_t status;
    std::vector<std::string> keys;
    const char* error;
  };
  const Case cases[] = {
      {"mainnet", [](RouteRig& r) { r.chain_id = "Devnet-MainNet-2"; }, "a", 403, {"code", "error", "network"},
       "Faucet is disabled on mainnet. Acquire VELTA via transfers from funded accounts."},
      {"non-development build", [](RouteRig& r) { r.services.built_network = "testnet"; }, "a", 403,
       {"code", "error", "network"}, "Faucet is disabled on mainnet. Acquire VELTA via transfers from funded accounts."},
      {"no state", [](RouteRig& r) { r.state.reset(); }, "a", 503, {"error"}, "Faucet not initialized"},
      {"empty address", [](RouteRig&) {}, "", 400, {"error"}, "Invalid address"},
      {"long address", [](RouteRig&) {}, std::string(129, 'x'), 400, {"error"}, "Invalid address"},
      {"cap", [](RouteRig& r) { r.state->set_total_dispensed_for_testing(FAUCET_MAX_TOTAL_SUPPLY); }, "a", 410,
       {"code", "error"}, "Faucet maximum supply of 100000 VELTA has been reached"},
      {"switched off", [](RouteRig& r) { r.state = std::make_shared<FaucetState>(1, 60, 10, false); }, "a", 429,
       {"code", "error"}, "Faucet is currently disabled"},
      {"no key pair", [](RouteRig& r) { r.keypair.reset(); }, "a", 503, {"detail", "error"},
       "faucet disabled on this node"},
      {"bad key pair", [](RouteRig& r) { r.keypair = FaucetKeypairBytes{}; }, "a", 500, {"error"},
       "Faucet keypair error"},
      {"no anchor", [](RouteRig& r) { r.anchor.reset(); }, "a", 503, {"detail", "error"}, "faucet_anchor_unavailable"},
      {"bad anchor", [](RouteRig& r) { r.anchor->hash = "zz"; }, "a", 503, {"detail", "error"},
       "faucet_anchor_unavailable"},
      {"no database", [](RouteRig& r) { r.database_ready = false; }, "a", 503, {"error"}, "Database not initialized"},
      {"refused", [](RouteRig& r) { r.submit_reply = {400, R"({"message":"insufficient funds"})"}; }, "a", 503,
       {"detail", "error"}, "faucet tx submission failed"},
      {"128-byte address", [](RouteRig&) {}, std::string(128, 'x'), 200,
       {"address", "amount", "message", "status", "success", "tx_hash"}, nullptr},
  };
  for (const Case& c : cases) {
    RouteRig rig;
    c.setup(rig);
    const auto [status, body] = rig.request(c.address);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(keys(body), c.keys) << c.name;
    if (c.error) {
      EXPECT_EQ(body["error"], c.error) << c.name;
    }
  }
  RouteRig rig;
  rig.chain_id = "Devnet-MainNet-2";
  EXPECT_EQ(rig.request("a").second["network"], "Devnet-MainNet-2");
  rig.submit_reply = {400, R"({"message":"insufficient funds"})"};
  rig.chain_id.reset();
  EXPECT_EQ(rig.request("a").second["detail"], "insufficient funds");
  // A refusal after the check still starts the cooldown.
  EXPECT_EQ(rig.request("a").first, 429);
  EXPECT_EQ(rig.state->faucet_stats().total_dispensed_tessel, 0u);
}

TEST(FaucetRoute, StatsReply) {
  EXPECT_EQ(faucet_stats_reply(nullptr).status, 503);
  const http::Response r = faucet_stats_reply(std::make_shared<FaucetState>(kDefaultDripAmount, 60, 10, true));
  EXPECT_EQ(r.body,
            R"({"enabled":true,"drip_amount":100000000000,"cooldown_secs":60,"daily_limit":10,"active_addresses":0,)"
            R"("total_requests_today":0,"total_dispensed_tessel":0,"remaining_tessel":100000000000000,)"
            R"("max_total_supply_tessel":100000000000000})");
}

}  // namespace
}  // namespace velta::faucet
