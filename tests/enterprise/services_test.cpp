#include "enterprise/services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/ed25519.hpp"
#include "enterprise/state.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::enterprise {
namespace {

// 2026-01-05 00:00:00 UTC, a Monday.
constexpr std::uint64_t kMonday = 1'767'571'200;

class EnterpriseServices : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_enterprise_maps_for_testing();
    set_enterprise_clock([this] { return now.load(); });
  }
  void TearDown() override {
    set_enterprise_clock({});
    reset_enterprise_maps_for_testing();
  }
  std::atomic<std::uint64_t> now{kMonday + 12 * 3600};
};

TravelRuleData named(bool originator, bool beneficiary) {
  TravelRuleData d;
  if (originator) d.originator.name = "";
  if (beneficiary) d.beneficiary.name = "B";
  return d;
}

TEST_F(EnterpriseServices, ComplianceTable) {
  upsert_sanctions_entry({"bad", "OFAC", "listed", "2024"});
  upsert_sanctions_entry({"worse", "EU", "listed", "2024"});
  upsert_kyc_record({"old", KycLevel::Full, "p", 0, now - 1, {}, {}, {}, false, {}});
  upsert_kyc_record({"inst", KycLevel::Institutional, "p", 0, {}, {}, {}, {}, false, {}});
  upsert_kyc_record({"mid", KycLevel::Intermediate, "p", 0, {}, {}, {}, {}, false, {}});
  const u128 threshold = kDefaultTravelRuleThreshold;
  struct Case {
    std::string from, to;
    KycLevel required;
    u128 amount;
    std::optional<TravelRuleData> data;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a", "b", KycLevel::None, threshold - 1, {}, {}},
      {"bad", "worse", KycLevel::None, 1, {}, {"Sender blocked by sanctions: OFAC: listed"}},
      {"a", "worse", KycLevel::None, 1, {}, {"Recipient blocked by sanctions: EU: listed"}},
      {"a", "BAD", KycLevel::None, 1, {}, {}},
      {"a", " bad", KycLevel::None, 1, {}, {}},
      {"old", "b", KycLevel::Basic, 1, {}, {"Sender KYC level None below required Basic"}},
      {"inst", "b", KycLevel::Full, 1, {}, {}},
      {"mid", "b", KycLevel::Full, 1, {}, {"Sender KYC level Intermediate below required Full"}},
      {"a", "b", KycLevel::None, threshold, {}, {"Travel Rule: data required for transfers above threshold"}},
      {"a", "b", KycLevel::None, u128{1} << 70, named(true, false),
       {"Travel Rule: originator and beneficiary names required for transfers above threshold"}},
      {"a", "b", KycLevel::None, threshold, named(true, true), {}},
      {"bad", "b", KycLevel::Basic, threshold, {},
       {"Sender blocked by sanctions: OFAC: listed", "Sender KYC level None below required Basic",
        "Travel Rule: data required for transfers above threshold"}},
  };
  for (const auto& c : cases) {
    auto r = compliance_check(c.from, c.to, c.required, c.amount, c.data);
    EXPECT_EQ(r.errors, c.errors) << c.from << "->" << c.to;
    EXPECT_EQ(r.passed, c.errors.empty());
  }
  auto all = compliance_check("bad", "b", KycLevel::Basic, threshold, {});
  EXPECT_FALSE(all.sanctions_clear || all.kyc_sufficient || all.travel_rule_satisfied);
  EXPECT_TRUE(remove_sanctions_entry("bad"));
  EXPECT_FALSE(remove_sanctions_entry("bad"));
}

SigningPolicy policy_for(const std::string& account) {
  SigningPolicy p;
  p.name = "p";
  p.account_address = account;
  p.active = true;
  return p;
}

std::vector<std::string> rules(const std::vector<PolicyViolation>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.rule);
  return out;
}

TEST_F(EnterpriseServices, PolicyLimitsAndWindow) {
  EXPECT_TRUE(check_signing_policy("none", "b", 1'000'000).empty());
  EXPECT_FALSE(enterprise_maps().window_usage.contains("none"));

  auto p = policy_for("a");
  p.max_amount_per_tx = 100;
  p.max_amount_per_window = 1'000;
  p.window_seconds = 3'600;
  upsert_signing_policy(p);
  EXPECT_TRUE(check_signing_policy("a", "b", 100).empty());
  EXPECT_EQ(check_signing_policy("a", "b", 101)[0].message, "Amount 101 exceeds per-tx limit 100");
  p.max_amount_per_tx = 0;
  upsert_signing_policy(p);
  EXPECT_TRUE(check_signing_policy("a", "b", 500).empty());
  EXPECT_TRUE(check_signing_policy("a", "b", 400).empty());
  auto over = check_signing_policy("a", "b", 1);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].message, "Window usage 1000 + 1 exceeds window limit 1000");
  // An overflowing sum is over the limit, never a wrapped pass.
  EXPECT_EQ(rules(check_signing_policy("a", "b", kU128Max)), std::vector<std::string>{"max_amount_per_window"});
  now += 3'601;
  EXPECT_TRUE(check_signing_policy("a", "b", 1'000).empty());
  EXPECT_EQ(enterprise_maps().window_usage.get("a")->used, 1'000);

  auto inactive = policy_for("off");
  inactive.active = false;
  inactive.max_amount_per_tx = 1;
  upsert_signing_policy(inactive);
  EXPECT_TRUE(check_signing_policy("off", "b", 5).empty());
}

TEST_F(EnterpriseServices, PolicyHoursDaysDestinationsOrder) {
  auto p = policy_for("a");
  p.allowed_hours = AllowedHours{22, 6, {}};
  upsert_signing_policy(p);
  struct HourCase {
    std::uint64_t hour;
    bool allowed;
  };
  for (auto c : {HourCase{23, true}, HourCase{5, true}, HourCase{6, false}, HourCase{12, false}}) {
    now = kMonday + c.hour * 3600;
    EXPECT_EQ(check_signing_policy("a", "b", 1).empty(), c.allowed) << c.hour;
  }
  now = kMonday + 9 * 3600;
  p.allowed_hours = AllowedHours{9, 9, {}};
  upsert_signing_policy(p);
  EXPECT_EQ(check_signing_policy("a", "b", 1)[0].message, "Current hour 9 outside allowed window 9-9");
  p.allowed_hours = AllowedHours{0, 24, {0, 1, 2, 3, 4}};
  upsert_signing_policy(p);
  now = kMonday + 5 * 86'400;  // Saturday
  EXPECT_EQ(check_signing_policy("a", "b", 1)[0].message, "Signing not allowed on day 5");
  now = kMonday + 6 * 86'400;
  EXPECT_EQ(check_signing_policy("a", "b", 1)[0].message, "Signing not allowed on day 6");

  p.max_amount_per_tx = 1;
  p.destination_whitelist = {"ok"};
  p.required_approvals = 1;
  p.allowed_hours = AllowedHours{1, 2, {0}};
  upsert_signing_policy(p);
  EXPECT_EQ(rules(check_signing_policy("a", "b", 2)),
            (std::vector<std::string>{"max_amount_per_tx", "destination_whitelist", "required_approvals",
                                      "allowed_hours.days_of_week", "allowed_hours"}));
}

struct Approver {
  crypto::Ed25519KeyPair key = crypto::ed25519_generate();
  std::string pubkey() const { return util::base58_encode(key.public_key); }
  std::string sign(const std::string& session_id) const {
    const std::string msg = "custody-session-approve:" + session_id;
    const auto sig = crypto::ed25519_sign(key, ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    return util::base58_encode(sig);
  }
};

TEST_F(EnterpriseServices, ApprovalsSatisfyPolicyByExactTransfer) {
  auto p = policy_for("a");
  p.required_approvals = 2;
  upsert_signing_policy(p);
  auto s = create_signing_session("a", "b", 2, 500, 600);
  EXPECT_EQ(s.session_id, "session_1");
  EXPECT_EQ(create_signing_session("x", "y", 0, 1, 1).session_id, "session_2");
  Approver one, two;
  auto first = approve_signing_session(s.session_id, one.pubkey(), one.sign(s.session_id));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, SigningSessionStatus::Pending);
  EXPECT_EQ(approve_signing_session(s.session_id, one.pubkey(), one.sign(s.session_id)).error(),
            "Already approved by this address");
  EXPECT_EQ(check_signing_policy("a", "b", 500)[0].rule, "required_approvals");
  auto second = approve_signing_session(s.session_id, two.pubkey(), two.sign(s.session_id));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, SigningSessionStatus::Approved);
  EXPECT_TRUE(check_signing_policy("a", "b", 500).empty());
  EXPECT_TRUE(check_signing_policy("a", "b", 500).empty());  // not consumed
  EXPECT_FALSE(check_signing_policy("a", "b", 501).empty());
  EXPECT_FALSE(check_signing_policy("a", "c", 500).empty());
  p.required_approvals = 3;
  upsert_signing_policy(p);
  EXPECT_FALSE(check_signing_policy("a", "b", 500).empty());
  now += 601;
  p.required_approvals = 2;
  upsert_signing_policy(p);
  EXPECT_FALSE(check_signing_policy("a", "b", 500).empty());
}

TEST_F(EnterpriseServices, ApprovalRefusalsInOrder) {
  Approver a;
  auto s = create_signing_session("a", "b", 1, 5, 100);
  const std::string id = s.session_id;
  const std::string good = a.sign(id);
  const std::string hex_sig = [&] {
    auto bytes = util::base58_decode(good).value();
    return util::hex_encode(bytes);
  }();
  const std::string short_key = util::base58_encode(Bytes(31, 7));
  struct Case {
    std::string session, approver, signature, error;
  };
  const Case cases[] = {
      {"nope", a.pubkey(), good, "Session nope not found"},
      {id, "0bad", good, "bad approver pubkey b58: provided string contained invalid character '0' at byte 0"},
      {id, a.pubkey(), "xyz0", "bad signature (neither b58 nor hex): Invalid character 'x' at position 0"},
      {id, a.pubkey(), "abc0f", "bad signature (neither b58 nor hex): Odd number of digits"},
      {id, short_key, good, "invalid approver pubkey bytes: "},
      {id, std::string(200, '2'), good, "invalid approver pubkey bytes: "},
      {id, a.pubkey(), std::string(128, 'f'), "invalid signature bytes: "},
      {id, a.pubkey(), std::string(100000, '2'), "invalid signature bytes: "},
      {id, a.pubkey(), a.sign("session_999"), "signature does not verify against approver pubkey"},
  };
  for (const auto& c : cases) {
    auto r = approve_signing_session(c.session, c.approver, c.signature);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
  }
  auto ok = approve_signing_session(id, a.pubkey(), hex_sig);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(approve_signing_session(id, "other", good).error(), "Session status is Approved, expected Pending");
  auto later = create_signing_session("a", "b", 1, 5, 10);
  now += 11;
  EXPECT_EQ(approve_signing_session(later.session_id, a.pubkey(), a.sign(later.session_id)).error(), "Session expired");
  EXPECT_EQ(get_signing_session(later.session_id)->status, SigningSessionStatus::Expired);
}

TEST_F(EnterpriseServices, ConcurrentApprovalsBySameApprover) {
  Approver a;
  auto s = create_signing_session("a", "b", 5, 5, 100);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (approve_signing_session(s.session_id, a.pubkey(), a.sign(s.session_id))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(get_signing_session(s.session_id)->approvals.size(), 1u);
}

TEST_F(EnterpriseServices, IdempotencyLifetimeAndKeyCollision) {
  store_idempotency_record("c", "k", 201, "body");
  now += 86'399;
  ASSERT_TRUE(get_idempotency_record("c", "k"));
  now += 1;
  EXPECT_FALSE(get_idempotency_record("c", "k"));
  EXPECT_EQ(enterprise_maps().idempotency.size(), 0u);

  store_idempotency_record("a:b", "c", 200, "x");
  EXPECT_TRUE(get_idempotency_record("a:b", "c"));
  EXPECT_FALSE(get_idempotency_record("a", "b:c"));
  now += 90'000;
  EXPECT_EQ(sweep_expired_idempotency_records(), 1u);
}

TEST_F(EnterpriseServices, AuditPaymentsAndSandbox) {
  for (int i = 0; i < 3; ++i) append_audit_entry("me", AuditAction{AuditAction::Kind::Custom, {"c", "d"}}, {});
  EXPECT_EQ(list_audit_entries(0, 1).at(0).id, 1u);
  EXPECT_EQ(list_audit_entries(2, 10).size(), 2u);

  ASSERT_TRUE(register_end_to_end_id("e1", "h1"));
  EXPECT_EQ(register_end_to_end_id("e1", "h1").error(), "end_to_end_id 'e1' already used by tx h1");

  set_sandbox_mode_for_testing(false);
  EXPECT_EQ(sandbox_faucet_drip("x").error(), "Faucet only available in sandbox mode");
  EXPECT_EQ(sandbox_drips_used(), 0u);

  auto exact = sandbox_dry_run("f", "t", 1, 9, 10, 0);
  EXPECT_TRUE(exact.success);
  EXPECT_EQ(exact.state_changes.at(0).after, "0");
  EXPECT_EQ(exact.state_changes.at(1).after, "9");
  auto shortfall = sandbox_dry_run("f", "t", 1, 9, 9, 0);
  EXPECT_EQ(*shortfall.error, "Insufficient balance: have 9 tessel, need 10 tessel");
  EXPECT_TRUE(shortfall.state_changes.empty());
  auto beyond = sandbox_dry_run("f", "t", 1, kU128Max, kU128Max, 0);
  EXPECT_FALSE(beyond.success);
  EXPECT_EQ(*beyond.error, "Insufficient balance: have 340282366920938463463374607431768211455 tessel, need "
                           "340282366920938463463374607431768211456 tessel");
  auto to_full = sandbox_dry_run("f", "t", 0, 1, 1, kU128Max);
  EXPECT_EQ(to_full.state_changes.at(1).after, "340282366920938463463374607431768211455");
}

TEST_F(EnterpriseServices, SandboxDripLimit) {
  set_sandbox_mode_for_testing(true);
  reset_sandbox_drips_for_testing();
  for (std::uint64_t i = 0; i < kSandboxFaucetMaxDrips; ++i) ASSERT_TRUE(sandbox_faucet_drip("x"));
  EXPECT_EQ(sandbox_faucet_drip("x").error(), "Faucet rate limit reached (10000 drips this session)");
  EXPECT_EQ(sandbox_drips_used(), kSandboxFaucetMaxDrips);
  set_sandbox_mode_for_testing(false);
  reset_sandbox_drips_for_testing();
}

}  // namespace
}  // namespace velta::enterprise
