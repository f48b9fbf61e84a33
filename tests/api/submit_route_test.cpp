#include "api/submit_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "enterprise/travel_rule.hpp"
#include "runtime/testing.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "tx_fabric/submit_handler.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// A transfer in its JSON form, with a recent_blockhash of 64 digits.
json transfer_body(const std::string& from = "alice") {
  transaction::Transaction tx;
  tx.recent_blockhash.fill(0xab);
  tx.from = from;
  tx.to = "bob";
  tx.amount = 7;
  tx.fee = 5000;
  return *transaction::transaction_to_value(tx);
}

json travel_rule_value() {
  return json{{"originator", {{"name", "Alice"}, {"address", "1 Main St"}}},
              {"beneficiary", {{"name", "Bob"}, {"address", "2 Side St"}}},
              {"transaction_reference", "ref-1"},
              {"amount", 7}};
}

struct SubmitCall {
  std::vector<transaction::Transaction> seen;
  tx_fabric::SubmitTransactionHandler handler() {
    return [this](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
      seen.push_back(tx);
      co_return tx_fabric::SubmitReply{202, R"({"status":"success"})"};
    };
  }
};

http::Response submit(const std::string& body, SubmitCall& calls) {
  return runtime::run_to_completion(handle_http_submit_transaction(body, calls.handler()));
}

TEST(HttpSubmit, RefusalsBeforeAdmission) {
  json short_hash = transfer_body();
  short_hash["recent_blockhash"] = std::string(63, 'a');
  json bad_digit = transfer_body();
  bad_digit["recent_blockhash"] = std::string(63, 'a') + "g";
  json no_amount = transfer_body("carol");
  no_amount["travel_rule_data"] = travel_rule_value();
  no_amount["travel_rule_data"].erase("amount");
  const struct {
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {"[1,2]", "INVALID_TRANSACTION_BODY", "expected transaction object"},
      {"\"text\"", "INVALID_TRANSACTION_BODY", "expected transaction object"},
      {short_hash.dump(), "INVALID_TRANSACTION_BODY", "hex string must be 64 characters, got 63"},
      {bad_digit.dump(), "INVALID_TRANSACTION_BODY", "invalid hex"},
      {no_amount.dump(), "INVALID_TRAVEL_RULE_DATA", "missing field `amount`"},
  };
  for (const auto& c : cases) {
    SubmitCall calls;
    const http::Response r = submit(c.body, calls);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json({{"code", c.code}, {"message", c.message}, {"status", "error"}}).dump()) << c.body;
    EXPECT_TRUE(calls.seen.empty());
  }
  transaction::Transaction carol;
  carol.recent_blockhash.fill(0xab);
  carol.from = "carol";
  carol.to = "bob";
  carol.amount = 7;
  carol.fee = 5000;
  EXPECT_FALSE(enterprise::travel_rule_for(transaction::canonical_tx_hash(carol)));
}

TEST(HttpSubmit, UpperCaseHashDigitsDecodeEqual) {
  json lower = transfer_body();
  lower["recent_blockhash"] = std::string(64, 'c');
  json upper = transfer_body();
  upper["recent_blockhash"] = std::string(64, 'C');
  SubmitCall calls;
  EXPECT_EQ(submit(lower.dump(), calls).status, 202);
  EXPECT_EQ(submit(upper.dump(), calls).status, 202);
  ASSERT_EQ(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[0].recent_blockhash, calls.seen[1].recent_blockhash);
}

TEST(HttpSubmit, TravelRuleIsKeyedByTheCanonicalHash) {
  // An empty tx_hash is filled with the canonical hash; the record and admission see it.
  json body = transfer_body("dave");
  body["tx_hash"] = "";
  body["travel_rule_data"] = travel_rule_value();
  body["unknown_key"] = 1;
  SubmitCall calls;
  const http::Response r = submit(body.dump(), calls);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"status":"success"})");
  ASSERT_EQ(calls.seen.size(), 1u);
  const std::string canonical = transaction::canonical_tx_hash(calls.seen[0]);
  EXPECT_EQ(calls.seen[0].tx_hash, canonical);
  const auto recorded = enterprise::travel_rule_for(canonical);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->transaction_reference, "ref-1");

  // A client-chosen tx_hash naming another transaction does not get the record.
  json planted = transfer_body("erin");
  planted["tx_hash"] = std::string(64, '1');
  planted["travelRuleData"] = travel_rule_value();
  submit(planted.dump(), calls);
  EXPECT_FALSE(enterprise::travel_rule_for(std::string(64, '1')));
  EXPECT_EQ(calls.seen.back().tx_hash, std::string(64, '1'));
  EXPECT_TRUE(enterprise::travel_rule_for(transaction::canonical_tx_hash(calls.seen.back())));
}

TEST(HttpSubmit, NullAndNonTransferTravelRuleData) {
  // null under travel_rule_data hides travelRuleData.
  json hidden = transfer_body("frank");
  hidden["travel_rule_data"] = nullptr;
  hidden["travelRuleData"] = travel_rule_value();
  // A contract call's travel-rule data is dropped; the submission goes on.
  json call = transfer_body("grace");
  call["transaction_type"] = "ContractCall";
  call["travel_rule_data"] = travel_rule_value();
  SubmitCall calls;
  EXPECT_EQ(submit(hidden.dump(), calls).status, 202);
  EXPECT_EQ(submit(call.dump(), calls).status, 202);
  ASSERT_EQ(calls.seen.size(), 2u);
  for (const auto& tx : calls.seen) EXPECT_FALSE(enterprise::travel_rule_for(transaction::canonical_tx_hash(tx)));
}

TEST(HttpSubmit, SignedTransferToAnUnusableRecipientAnswers400) {
  auto services = std::make_shared<tx_fabric::SubmitHandlerServices>();
  services->is_active_voting_validator = [] { return true; };
  services->ingress = [] { return std::shared_ptr<tx_fabric::RuridaZeze>(); };
  services->balance = [](std::string) -> runtime::Task<u128> { co_return u128{1} << 100; };
  const http::Handler route = submit_transaction_handler(tx_fabric::make_submit_transaction_handler(services));
  crypto::Ed25519Seed seed;
  seed.data()[0] = 1;
  const auto kp = crypto::ed25519_keypair_from_seed(seed);
  const std::vector<std::string> recipients = {"", " ", "0OIl", "../../etc/passwd", std::string(10'000, 'z')};
  for (const std::string& recipient : recipients) {
    transaction::Transaction tx;
    tx.recent_blockhash.fill(0xab);
    tx.from = util::base58_encode(kp.public_key);
    tx.public_key = tx.from;
    tx.to = recipient;
    tx.amount = 7;
    tx.fee = 5000;
    tx.signature = util::base58_encode(crypto::ed25519_sign(kp, transaction::canonical_signing_message(tx, false)));
    http::Request req;
    req.body = transaction::transaction_to_value(tx)->dump();
    const http::Response r = runtime::run_to_completion(route(req, {}));
    EXPECT_EQ(r.status, 400) << recipient.substr(0, 20);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["code"], "INVALID_RECIPIENT");
    EXPECT_EQ(body["message"].get<std::string>().rfind("Transfer: recipient must be an account", 0), 0u) << r.body;
  }
}

TEST(HttpSubmit, WithoutAdmissionTheRouteAnswers503) {
  const http::Response r = runtime::run_to_completion(handle_http_submit_transaction(transfer_body().dump(), {}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["code"], "SUBMISSION_UNAVAILABLE");
}

}  // namespace
}  // namespace velta::api
