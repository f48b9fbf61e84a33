#include "api/multisig_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "runtime/testing.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

struct MultisigWorld {
  std::shared_ptr<MultisigManager> manager =
      std::make_shared<MultisigManager>(MultisigPersist{}, [] { return std::uint64_t{1'700'000'000}; });
  bool set = true;
  std::map<std::string, http::Handler> handlers;

  MultisigWorld() {
    MultisigRouteSources sources;
    sources.manager = [this] { return set ? manager : nullptr; };
    add_multisig_route_handlers(handlers, sources);
  }

  http::Response call(const std::string& key, std::string body = {}, std::vector<std::string> params = {}) {
    http::Request req;
    req.method = key.substr(0, key.find(' '));
    req.body = std::move(body);
    return runtime::run_to_completion(handlers.at(key)(req, params));
  }
};

std::string sign_text(const crypto::Ed25519KeyPair& key, const std::string& text) {
  return util::base58_encode(
      crypto::ed25519_sign(key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(MultisigRoutes, NotInitialisedAfterTheBodyFilter) {
  MultisigWorld w;
  w.set = false;
  const std::pair<std::string, std::string> calls[] = {
      {"POST /multisig/create", R"({"owners":[],"threshold":0})"},
      {"POST /multisig/propose", R"({"multisig_address":"a","to":"b","amount":1,"proposer":"c"})"},
      {"POST /multisig/approve", R"({"proposal_id":"a","owner":"b","signature":"c"})"},
      {"GET /multisig/account/{address}", ""},
      {"GET /multisig/proposals/{address}", ""},
      {"GET /multisig/stats", ""},
  };
  for (const auto& [key, body] : calls) {
    const auto reply = w.call(key, body, {"addr"});
    EXPECT_EQ(reply.status, 503) << key;
    EXPECT_EQ(reply.body, R"({"error":"Multisig not initialized"})") << key;
  }
  const auto unreadable = w.call("POST /multisig/create", R"({"owners":[1],"threshold":1})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body.rfind("Request body deserialize error: ", 0), 0u) << unreadable.body;
}

TEST(MultisigRoutes, CreateProposeApproveAndRead) {
  MultisigWorld w;
  EXPECT_EQ(w.call("GET /multisig/stats").body,
            R"({"total_accounts":0,"total_proposals":0,"pending_proposals":0,"executed_proposals":0})");
  const std::array<crypto::Ed25519KeyPair, 3> keys = {crypto::ed25519_generate(), crypto::ed25519_generate(),
                                                      crypto::ed25519_generate()};
  std::vector<std::string> owners;
  for (const auto& k : keys) owners.push_back(util::base58_encode(k.public_key));

  const auto created = w.call("POST /multisig/create", json({{"owners", owners}, {"threshold", 2}}).dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json account = json::parse(created.body);
  const std::string address = account["address"];
  EXPECT_EQ(created.body, json({{"address", address}, {"owners", owners}, {"status", "ok"}, {"threshold", 2}}).dump());
  const auto again = w.call("POST /multisig/create", json::array({{owners[2], owners[1], owners[0]}, 2}).dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, json({{"error", "Multisig account already exists: " + address}}).dump());
  EXPECT_EQ(w.call("POST /multisig/create", R"({"owners":["a","b"],"threshold":3})").body,
            R"({"error":"Invalid threshold 3/2"})");

  const std::string big = "340282366920938463463374607431768211455";
  const auto proposed = w.call("POST /multisig/propose", R"({"multisig_address":")" + address +
                                                             R"(","to":"dest","amount":)" + big + R"(,"proposer":")" +
                                                             owners[1] + R"(","memo":null})");
  ASSERT_EQ(proposed.status, 201) << proposed.body;
  const std::string id = json::parse(proposed.body)["proposal_id"];
  EXPECT_EQ(proposed.body, R"({"amount":)" + big + R"(,"multisig_address":")" + address + R"(","proposal_id":")" + id +
                               R"(","status":"ok","to":"dest"})");
  EXPECT_EQ(w.call("POST /multisig/propose",
                   json({{"multisig_address", "ghost"}, {"to", "d"}, {"amount", 1}, {"proposer", "x"}}).dump())
                .body,
            R"({"error":"Multisig account not found: ghost"})");

  for (std::size_t i = 0; i < 2; ++i) {
    const auto approved = w.call(
        "POST /multisig/approve",
        json({{"proposal_id", id}, {"owner", owners[i]}, {"signature", sign_text(keys[i], id)}}).dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.body, R"({"approvals":)" + std::to_string(i + 1) + R"(,"executed":false,"proposal_id":")" + id +
                                 R"(","status":"ok"})");
  }
  EXPECT_EQ(w.call("POST /multisig/approve", json::array({id, owners[0], sign_text(keys[0], id)}).dump()).body,
            json({{"error", "Already approved by: " + owners[0]}}).dump());

  const auto read = w.call("GET /multisig/account/{address}", "", {address});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"address":")" + address + R"(","owners":)" + json(owners).dump() +
                           R"(,"threshold":2,"execution_count":0,"created_at":1700000000})");
  std::string other_case = address;
  char& letter = *std::find_if(other_case.begin(), other_case.end(), [](char c) { return std::isalpha(c); });
  letter = static_cast<char>(std::islower(letter) ? std::toupper(letter) : std::tolower(letter));
  const auto missing = w.call("GET /multisig/account/{address}", "", {other_case});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Multisig account not found"})");

  const auto listing = w.call("GET /multisig/proposals/{address}", "", {address});
  const json list = json::parse(listing.body);
  EXPECT_EQ(listing.body.rfind(R"({"count":1,)", 0), 0u) << listing.body;
  const json& p = list["proposals"][0];
  EXPECT_EQ(p["memo"], nullptr);
  EXPECT_EQ(p["approvals"].size(), 2u);
  EXPECT_EQ(p["approvals"][owners[0]], sign_text(keys[0], id));
  EXPECT_EQ(p.begin().key(), "amount");
  EXPECT_EQ((--p.end()).key(), "to");
  EXPECT_NE(listing.body.find(R"("amount":)" + big), std::string::npos);
  EXPECT_EQ(w.call("GET /multisig/proposals/{address}", "", {"none"}).body,
            R"({"count":0,"multisig_address":"none","proposals":[]})");
  EXPECT_EQ(w.call("GET /multisig/stats").body,
            R"({"total_accounts":1,"total_proposals":1,"pending_proposals":1,"executed_proposals":0})");
}

TEST(MultisigRoutes, EmptyApprovalsAreAnObject) {
  MultisigWorld w;
  const std::string address = json::parse(w.call("POST /multisig/create", R"({"owners":["a"],"threshold":1})").body)["address"];
  ASSERT_EQ(w.call("POST /multisig/propose", json::array({address, "", 0, "a", "note"}).dump()).status, 201);
  const json p = json::parse(w.call("GET /multisig/proposals/{address}", "", {address}).body)["proposals"][0];
  EXPECT_EQ(p["approvals"], json::object());
  EXPECT_EQ(p["memo"], "note");
  EXPECT_EQ(p["amount"], 0);
}

}  // namespace
}  // namespace velta::api
