#include <gtest/gtest.h>

#include <map>

#include "enterprise/restore.hpp"
#include "enterprise/services.hpp"
#include "enterprise/state.hpp"
#include "enterprise/webhook.hpp"
#include "storage/enterprise_store.hpp"
#include "storage/schema.hpp"
#include "storage/shard_blocks.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::enterprise {
namespace {

constexpr std::uint64_t kNow = 1'767'571'200;

class EnterprisePersistence : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_enterprise_maps_for_testing();
    reset_enterprise_db_for_testing();
    set_enterprise_clock([this] { return now; });
    const std::array<std::string_view, 2> families = {storage::DEFAULT_CF, storage::ENTERPRISE_CF};
    db = storage::Store::open(dir.sub("db"), families).value();
  }
  void TearDown() override {
    set_enterprise_clock({});
    reset_enterprise_db_for_testing();
    reset_enterprise_maps_for_testing();
  }
  std::optional<std::string> stored(std::string_view key) const {
    auto v = storage::enterprise_get(*db, key);
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  }
  void put(std::string_view key, std::string_view value) { storage::enterprise_put(*db, key, value); }
  std::vector<std::pair<Bytes, Bytes>> everything() const { return storage::scan_enterprise_prefix(*db, {}); }
  void restore() {
    reset_enterprise_maps_for_testing();
    restore_enterprise_state(db);
  }

  test_support::TempDir dir;
  std::shared_ptr<storage::Store> db;
  std::uint64_t now = kNow;
};

TEST_F(EnterprisePersistence, KeysSortNumerically) {
  EXPECT_EQ(audit_key(7), "audit:00000000000000000007");
  EXPECT_LT(audit_key(9), audit_key(10));
  EXPECT_EQ(webhook_key(42), "webhook:00000000000000000042");
  EXPECT_EQ(idempotency_key("a", "b"), "idempotency:a:b");
  put("iso20022:h", "x");
  put("iso20022_e2e:e", "h");
  const std::string prefix = "iso20022:";
  auto scan = storage::scan_enterprise_prefix(
      *db, ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
  EXPECT_EQ(scan.size(), 1u);
}

TEST_F(EnterprisePersistence, WriteRule) {
  upsert_sanctions_entry({"x", "L", "R", "d"});
  EXPECT_TRUE(everything().empty());  // no database registered
  register_enterprise_db(db);
  set_enterprise_restoring(true);
  upsert_sanctions_entry({"y", "L", "R", "d"});
  EXPECT_TRUE(everything().empty());
  set_enterprise_restoring(false);
  upsert_sanctions_entry({"z", "L", "R", "d"});
  EXPECT_EQ(stored("sanctions:z"), R"({"identifier":"z","list_source":"L","reason":"R","added_date":"d"})");
  EXPECT_EQ(enterprise_maps().sanctions.size(), 3u);
  EXPECT_TRUE(remove_sanctions_entry("z"));
  EXPECT_FALSE(stored("sanctions:z"));
}

TEST_F(EnterprisePersistence, StoredCounters) {
  auto session = [](const std::string& id) {
    SigningSession s;
    s.session_id = id;
    return s;
  };
  put(kSessionCounterKey, be8_text(11));
  persist_signing_session(*db, session("session_4"));
  EXPECT_EQ(stored(kSessionCounterKey), be8_text(11));
  persist_signing_session(*db, session("session_11"));
  EXPECT_EQ(stored(kSessionCounterKey), be8_text(12));
  put(kSessionCounterKey, "12345");
  persist_signing_session(*db, session("session_+3"));
  EXPECT_EQ(stored(kSessionCounterKey), be8_text(4));
  persist_signing_session(*db, session("custom-x"));
  EXPECT_EQ(stored(kSessionCounterKey), be8_text(4));

  auto delivery = [](std::uint64_t id) {
    WebhookDelivery d;
    d.delivery_id = id;
    d.status = WebhookStatus::Delivered;
    return d;
  };
  persist_webhook_delivery(*db, delivery(0));
  EXPECT_EQ(stored(kWebhookCounterKey), be8_text(1));
  put(kWebhookCounterKey, be8_text(20));
  persist_webhook_delivery(*db, delivery(7));
  EXPECT_EQ(stored(kWebhookCounterKey), be8_text(20));
  persist_webhook_delivery(*db, delivery(20));
  EXPECT_EQ(stored(kWebhookCounterKey), be8_text(21));

  persist_audit_entry(*db, AuditLogEntry{5, 1, "a", AuditAction{}, {}});
  EXPECT_EQ(stored(kAuditCounterKey), be8_text(5));
}

TEST_F(EnterprisePersistence, RestoreOfEmptyFamily) {
  test_support::CapturedLog log;
  restore();
  EXPECT_EQ(log.count("[ENTERPRISE] Restored durable state: KYC=0 sanctions=0 travel_rule=0 audit=0 api_clients=0 "
                      "revoked_tokens=0 signing_policies=0 signing_sessions=0 iso20022=0 e2e_ids=0 webhooks=0 "
                      "idempotency=0"),
            1u);
  EXPECT_EQ(log.count("Restored Travel Rule threshold"), 0u);
  EXPECT_EQ(enterprise_maps().travel_rule_threshold.load(), kDefaultTravelRuleThreshold);
  EXPECT_EQ(enterprise_maps().audit_counter.load(), 1u);
  EXPECT_EQ(enterprise_maps().session_counter.load(), 1u);
}

TEST_F(EnterprisePersistence, RestoreCountersThresholdAndBadRecords) {
  register_enterprise_db(db);
  for (std::uint64_t id : {1, 5, 3}) persist_audit_entry(*db, AuditLogEntry{id, 1, "a", AuditAction{}, {}});
  put(kAuditCounterKey, be8_text(99));
  for (const char* id : {"session_3", "session_10", "custom-x"}) {
    SigningSession s;
    s.session_id = id;
    persist_signing_session(*db, s);
  }
  put("kyc:extra", R"({"account_address":"extra","level":"Full","provider":"p","verified_at":0,"is_vasp":false,"x":1})");
  put("kyc:missing", R"({"account_address":"missing","level":"Full","verified_at":0,"is_vasp":false})");
  put("kyc:trailing", R"({"account_address":"t","level":"Full","provider":"p","verified_at":0,"is_vasp":false} x)");
  put(kTravelRuleThresholdKey, std::string("\x00\x00\x00\x00\x3B\x9A\xCA\x00", 8));
  put("iso20022_e2e:e1", "h1");
  put("revoked_token:tok", be8_text(1));
  IdempotencyRecord live{"k", "c", 200, "b", kNow - 86'399};
  IdempotencyRecord old{"k2", "c", 200, "b", kNow - 86'400};
  put(idempotency_key("c", "k"), to_stored(live));
  put(idempotency_key("c", "k2"), to_stored(old));
  const auto before = everything();

  test_support::CapturedLog log;
  restore();
  EXPECT_EQ(everything(), before);  // the restore writes nothing
  auto& m = enterprise_maps();
  EXPECT_EQ(m.audit_counter.load(), 6u);
  EXPECT_EQ(m.session_counter.load(), 11u);
  EXPECT_TRUE(m.signing_sessions.contains("custom-x"));
  EXPECT_EQ(m.travel_rule_threshold.load(), 1'000'000'000u);
  EXPECT_EQ(log.count("[ENTERPRISE] Restored Travel Rule threshold = 1000000000 tessel"), 1u);
  EXPECT_TRUE(m.kyc.contains("extra"));
  EXPECT_EQ(m.kyc.size(), 1u);
  EXPECT_EQ(m.e2e_index.get("e1"), "h1");
  EXPECT_TRUE(m.revoked_tokens.contains("tok"));
  EXPECT_TRUE(get_idempotency_record("c", "k"));
  EXPECT_FALSE(m.idempotency.contains("c:k2"));
  EXPECT_EQ(log.count("KYC=1 sanctions=0 travel_rule=0 audit=3 api_clients=0 revoked_tokens=1 signing_policies=0 "
                      "signing_sessions=3 iso20022=0 e2e_ids=1 webhooks=0 idempotency=2"),
            1u);

  put(kTravelRuleThresholdKey, "four");
  restore();
  EXPECT_EQ(m.travel_rule_threshold.load(), kDefaultTravelRuleThreshold);
}

TEST_F(EnterprisePersistence, RoundTripThroughServices) {
  register_enterprise_db(db);
  upsert_kyc_record({"k", KycLevel::Basic, "p", 1, {}, {}, {}, {}, false, {}});
  upsert_sanctions_entry({"bad", "L", "R", "d"});
  TravelRuleData travel;
  travel.originator.name = "A";
  travel.beneficiary.address = "t";
  travel.amount = u128{1} << 100;
  record_travel_rule("h", travel);
  append_audit_entry("me", AuditAction{AuditAction::Kind::ApiKeyCreated, {"key"}}, "1.2.3.4");
  upsert_api_client({"cid", "hash", "n", {ApiScope::Admin}, true, 1, {"1.1.1.1"}, 60});
  revoke_token("t");
  auto policy = SigningPolicy{};
  policy.account_address = "acct";
  policy.provider = RemoteSigningProvider{"e", "v"};
  upsert_signing_policy(policy);
  auto session = create_signing_session("acct", "to", 1, 5, 60);
  CreditTransferTransaction payment;
  payment.end_to_end_id = "e2e";
  store_payment_record("ph", payment);
  ASSERT_TRUE(register_end_to_end_id("e2e", "ph"));
  store_idempotency_record("c", "k", 201, "{}");
  auto snapshot = [] {
    auto& m = enterprise_maps();
    auto as_map = [](auto v) { return std::map(v.begin(), v.end()); };
    return std::make_tuple(as_map(m.kyc.snapshot()), as_map(m.sanctions.snapshot()), as_map(m.travel_rule.snapshot()), as_map(m.audit.snapshot()),
                           as_map(m.api_clients.snapshot()), as_map(m.signing_policies.snapshot()), as_map(m.signing_sessions.snapshot()),
                           as_map(m.payments.snapshot()), as_map(m.e2e_index.snapshot()), as_map(m.idempotency.snapshot()));
  };
  const auto before = snapshot();
  restore();
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(enterprise_maps().revoked_tokens.contains("t"));
  EXPECT_EQ(enterprise_maps().session_counter.load(), 2u);
  EXPECT_EQ(enterprise_maps().audit_counter.load(), 2u);
  EXPECT_EQ(get_idempotency_record("c", "k")->status_code, 201);
  EXPECT_EQ(screen_recipient("x", "bad"), "Recipient blocked by sanctions: L: R");
}

}  // namespace
}  // namespace velta::enterprise
