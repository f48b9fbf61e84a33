#include "enterprise/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enterprise/travel_rule.hpp"

namespace velta::enterprise {
namespace {

const std::string kU64Max = "18446744073709551615";
const std::string kTwo64 = "18446744073709551616";

TEST(EnterpriseRecords, KycStoredGoldenAndRoundTrip) {
  auto r = read_kyc_record(R"({"account_address":"a","level":"Basic","provider":"p","verified_at":0,"is_vasp":false})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(to_stored(*r),
            R"({"account_address":"a","level":"Basic","provider":"p","verified_at":0,"expires_at":null,"is_vasp":false})");
  EXPECT_EQ(read_kyc_record(to_stored(*r)).value(), *r);
  auto reply = to_reply(KycRecord{"a", KycLevel::Full, "p", 9, 1, "n", "c", "l", true, "v"}).value();
  EXPECT_EQ(reply.begin().key(), "account_address");
  EXPECT_EQ(std::next(reply.begin()).key(), "country");
  EXPECT_EQ(std::prev(reply.end()).key(), "verified_at");
}

TEST(EnterpriseRecords, KycReadErrors) {
  const std::string head = R"({"account_address":"a","provider":"p","is_vasp":false,)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {head + R"("verified_at":0,"level":"basic"})", "unknown variant `basic`, expected one of `None`, `Basic`, "
                                                     "`Intermediate`, `Full`, `Institutional` at line 1 column "},
      {head + R"("verified_at":0,"level":{"Basic":null}})", ""},
      {head + R"("verified_at":-1,"level":"Full"})", "invalid value: integer `-1`, expected u64 at line 1 column "},
      {head + R"("verified_at":)" + kTwo64 + R"(,"level":"Full"})", "invalid type"},
      {head + R"("verified_at":)" + kU64Max + R"(,"level":"Full"})", ""},
      {R"({"account_address":"a","level":"Full","verified_at":0})", "missing field `provider` at line 1 column 54"},
      {head + R"("verified_at":0,"level":"Full","level":"Full"})", "duplicate field `level`"},
      {head + R"("verified_at":0,"level":"Full","note":[1]}  )", ""},
      {head + R"("verified_at":0,"level":"Full"}{})", "trailing characters"},
      {R"(["a","Full","p",5,null,null,null,null,true,null])", ""},
      {R"(["a","Full","p",5,null,null,null,null,true])",
       "invalid length 9, expected struct KycRecord with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_kyc_record(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // The parsed-value path: no position, and 2^64 fails.
  auto v = kyc_record_from_value(nlohmann::json::parse(head + R"("verified_at":0})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "missing field `level`");
}

TEST(EnterpriseRecords, PolicyStoredFormsAndProvider) {
  SigningPolicy p;
  p.name = "n";
  p.account_address = "acct";
  p.max_amount_per_window = u128{1} << 64;
  const std::string stored = to_stored(p);
  EXPECT_NE(stored.find(R"("provider":"Software")"), std::string::npos);
  EXPECT_EQ(stored.find("allowed_hours"), std::string::npos);
  EXPECT_NE(stored.find(R"("max_amount_per_window":)" + kTwo64), std::string::npos);
  EXPECT_EQ(read_signing_policy(stored).value(), p);
  EXPECT_EQ(to_reply(p).error(), "number out of range");

  p.provider = Pkcs11Provider{3, "tok"};
  p.max_amount_per_window = 0;
  p.allowed_hours = AllowedHours{24, 6, {9}};
  const std::string pk = to_stored(p);
  EXPECT_NE(pk.find(R"("provider":{"Pkcs11":{"slot_id":3,"token_label":"tok"}})"), std::string::npos);
  EXPECT_NE(pk.find(R"("allowed_hours":{"from_hour":24,"to_hour":6,"days_of_week":[9]})"), std::string::npos);
  EXPECT_EQ(read_signing_policy(pk).value(), p);
  EXPECT_EQ(to_reply(p).value().begin().key(), "account_address");

  auto with_provider = [](const std::string& provider) {
    return read_signing_policy(R"({"name":"n","account_address":"a","provider":)" + provider +
                               R"(,"max_amount_per_tx":0,"max_amount_per_window":0,"window_seconds":0,)"
                               R"("required_approvals":0,"destination_whitelist":[],"active":true})");
  };
  EXPECT_TRUE(with_provider(R"({"Software":null})"));
  EXPECT_EQ(std::get<CloudKmsProvider>(with_provider(R"({"CloudKms":["aws","k1","eu"]})")->provider).region, "eu");
  EXPECT_EQ(with_provider(R"("Pkcs11")").error().message, "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(with_provider(R"({"Pkcs11":{"slot_id":0}})").error().message, "missing field `token_label`");
  EXPECT_EQ(with_provider(R"({"Hsm":{}})").error().message,
            "unknown variant `Hsm`, expected one of `Software`, `Pkcs11`, `CloudKms`, `RemoteSigning`");
}

TEST(EnterpriseRecords, AmountGrammar) {
  auto session = [](const std::string& amount) {
    return read_signing_session(R"({"session_id":"s","account_address":"a","to_address":"b","amount_tessel":)" +
                                amount +
                                R"(,"created_at":1,"ttl_seconds":2,"approvals":[],"required_approvals":1,"status":"Pending"})");
  };
  EXPECT_EQ(session("340282366920938463463374607431768211455")->amount_tessel, kU128Max);
  EXPECT_EQ(session("340282366920938463463374607431768211456").error().message, "number out of range");
  EXPECT_EQ(session("-1").error().message, "number out of range");
  EXPECT_EQ(session("05").error().message, "invalid number");
  EXPECT_EQ(session(R"("5")").error().message, "invalid number");
  EXPECT_EQ(session("1.5").error().message, "expected `,` or `}`");
  EXPECT_EQ(to_reply(*session(kTwo64)).error(), "number out of range");
  EXPECT_TRUE(to_reply(*session(kU64Max)));
}

TEST(EnterpriseRecords, PaymentDefaultsAndForms) {
  const std::string minimal =
      R"({"end_to_end_id":"e","amount":{"amount":5,"currency":"VLT"},"fee":1,)"
      R"("debtor":{"name":"d","address":"x"},"creditor":{"name":"c","address":"y","postal_address":{"town_name":"T"}}})";
  auto r = read_credit_transfer(minimal);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->purpose, PaymentPurpose::OTHR);
  EXPECT_EQ(r->status, PaymentStatus::PDNG);
  EXPECT_EQ(to_stored(*r),
            R"({"end_to_end_id":"e","amount":{"amount":5,"currency":"VLT"},"fee":1,"debtor":{"name":"d","address":"x"},)"
            R"("creditor":{"name":"c","address":"y","postal_address":{"street_name":null,"building_number":null,)"
            R"("post_code":null,"town_name":"T","country":null}},"purpose":"OTHR","remittance_information":{},"status":"PDNG"})");
  EXPECT_EQ(read_credit_transfer(to_stored(*r)).value(), *r);
  auto with = [&](const std::string& member) {
    return read_credit_transfer(minimal.substr(0, minimal.size() - 1) + "," + member + "}");
  };
  EXPECT_EQ(with(R"("status":null)").error().message, "expected value");
  EXPECT_EQ(with(R"("status":{"RJCT":null})")->status, PaymentStatus::RJCT);
  EXPECT_NE(with(R"("status":"pdng")").error().message.find("`ACSP`, `ACSC`, `RJCT`, `PDNG`, `CANC`"), std::string::npos);
  EXPECT_FALSE(with(R"("remittance_information":null)"));
  EXPECT_FALSE(with(R"("regulatory":null)")->regulatory);
  EXPECT_EQ(with(R"("fee":1)").error().message, "duplicate field `fee`");
  EXPECT_EQ(read_credit_transfer(R"({"end_to_end_id":"e","amount":{"amount":5,"currency":"V"}})").error().message,
            "missing field `fee`");
  auto reply = to_reply(*r).value();
  EXPECT_EQ(reply.begin().key(), "amount");
  EXPECT_EQ(std::prev(reply.end()).key(), "status");
}

TEST(EnterpriseRecords, AuditAndWebhookForms) {
  AuditLogEntry e{7, 100, "admin", AuditAction{AuditAction::Kind::KycUpdated, {"addr", "Full"}}, std::nullopt};
  const std::string stored = to_stored(e);
  EXPECT_EQ(stored, R"({"id":7,"timestamp":100,"actor":"admin","action":{"KycUpdated":{"address":"addr","new_level":"Full"}}})");
  EXPECT_EQ(read_audit_entry(stored).value(), e);
  AuditLogEntry slash{8, 1, "x", AuditAction{AuditAction::Kind::ValidatorSlashed, {"v"}, 0, 0, u128{1} << 64}, "ip"};
  EXPECT_EQ(read_audit_entry(to_stored(slash)).value(), slash);
  EXPECT_EQ(to_reply(slash).error(), "number out of range");

  WebhookDelivery w{3, "http://x", "evt", "{\"a\":1}", 5, 0, std::nullopt, std::nullopt, WebhookStatus::Pending};
  EXPECT_EQ(to_stored(w), R"({"delivery_id":3,"url":"http://x","event_type":"evt","payload":"{\"a\":1}",)"
                          R"("created_at":5,"attempts":0,"last_attempt_at":null,"last_status_code":null,"status":"Pending"})");
  EXPECT_EQ(read_webhook_delivery(to_stored(w)).value(), w);
}

// The landed parsed-value reader and the text reader agree where both apply.
TEST(EnterpriseRecords, TravelRuleReadersAgree) {
  const std::string cases[] = {
      R"({"originator":{"name":"A","address":"s"},"beneficiary":{"address":"t"},"transaction_reference":"r","amount":5})",
      R"({"originator":{"address":"s"},"beneficiary":["B","t",null,null,null,null],"originator_vasp":null,)"
      R"("transaction_reference":"r","amount":0,"note":1})",
      R"({"originator":{"address":"s"},"beneficiary":{"address":"t"},"beneficiary_vasp":{"name":"V","address":"v"},)"
      R"("transaction_reference":"r","amount":1})",
      R"({"originator":{"name":"A"},"beneficiary":{"address":"t"},"transaction_reference":"r","amount":1})",
      R"({"originator":{"address":"s"},"beneficiary":{"address":"t"},"beneficiary_vasp":{"address":"v"},)"
      R"("transaction_reference":"r","amount":1})",
      R"({"originator":{"address":"s"},"beneficiary":["B","t",null,null,null],"transaction_reference":"r","amount":1})",
      R"({"originator":{"address":"s"},"beneficiary":{"address":"t"},"transaction_reference":"r"})",
  };
  for (const auto& text : cases) {
    auto from_text = read_travel_rule(text);
    auto from_value = travel_rule_from_value(nlohmann::json::parse(text));
    ASSERT_EQ(bool(from_text), bool(from_value)) << text;
    if (from_text) {
      EXPECT_EQ(*from_text, *from_value);
      EXPECT_EQ(read_travel_rule(travel_rule_to_stored(*from_text)).value(), *from_text);
    } else {
      EXPECT_EQ(from_text.error().message, from_value.error()) << text;
    }
  }
  auto big = read_travel_rule(
      R"({"originator":{"address":"s"},"beneficiary":{"address":"t"},"transaction_reference":"r","amount":)" + kTwo64 + "}");
  ASSERT_TRUE(big);
  EXPECT_EQ(travel_rule_to_reply(*big).error(), "number out of range");
  EXPECT_EQ(travel_rule_to_stored(*big),
            R"({"originator":{"address":"s"},"beneficiary":{"address":"t"},"transaction_reference":"r","amount":)" +
                kTwo64 + "}");
  EXPECT_EQ(read_travel_rule(R"({"amount":00})").error().message, "invalid number");
}

}  // namespace
}  // namespace velta::enterprise
