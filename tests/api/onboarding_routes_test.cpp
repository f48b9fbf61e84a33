#include "api/onboarding_routes.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "peer_support.hpp"
#include "query_support.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "runtime/timer.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::shared_ptr<const crypto::Ed25519KeyPair> funding_pair() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return std::make_shared<const crypto::Ed25519KeyPair>(
      crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)));
}

struct OnboardingRig {
  std::vector<transaction::Transaction> submitted;
  tx_fabric::SubmitReply verdict{200, R"({"status":"accepted"})"};
  std::shared_ptr<const crypto::Ed25519KeyPair> funding = funding_pair();
  std::set<std::string> existing;
  std::optional<CanonicalAnchor> anchor = CanonicalAnchor{std::string(64, 'a'), 100};
  std::optional<std::uint64_t> snapshot_slot = 500;

  OnboardingSources sources() {
    OnboardingSources s;
    s.submit = [this](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
      submitted.push_back(std::move(tx));
      co_return verdict;
    };
    s.funding = [this] { return funding; };
    s.anchor = [this]() -> runtime::Task<std::optional<CanonicalAnchor>> { co_return anchor; };
    s.account_exists = [this](std::string account) -> runtime::Task<bool> { co_return existing.count(account) > 0; };
    s.snapshot_slot = [this] { return snapshot_slot; };
    s.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    return s;
  }
  http::Response create(const std::string& path) { return test::run(handle_create_user(sources(), path)); }
  http::Response reg(const std::string& body) { return test::run(handle_register_validator(sources(), body)); }
};

TEST(CreateUser, PathTable) {
  const u128 max = ~u128{0};
  struct Case {
    const char* path;
    std::optional<u128> amount;
  };
  const std::vector<Case> cases{
      {"/create-user/alice/500", 500},
      {"/create-user/alice/+500", 500},
      {"/create-user/alice/10000000000", 10'000'000'000},
      {"/create-user/alice/340282366920938463463374607431768211455", max},
      {"/create-user/alice/340282366920938463463374607431768211456", std::nullopt},
      {"/create-user/alice/500/extra", 500},
      {"/create-user/alice/-5", std::nullopt},
      {"/create-user/alice/1.5", std::nullopt},
      {"/create-user/alice/1e3", std::nullopt},
      {"/create-user/alice/", std::nullopt},
      {"/create-user/alice", std::nullopt},
      {"/create-user//500", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_create_user_path(c.path);
    EXPECT_EQ(parsed.has_value(), c.amount.has_value()) << c.path;
    if (parsed && c.amount) {
      EXPECT_TRUE(parsed->amount == *c.amount) << c.path;
      EXPECT_EQ(parsed->user, "alice");
    }
  }
  OnboardingRig rig;
  EXPECT_EQ(rig.create("/create-user/alice/-5").status, 404);
  EXPECT_TRUE(rig.submitted.empty());
}

TEST(CreateUser, SignedFundingTransferCapped) {
  OnboardingRig rig;
  test_support::CapturedLog log;
  auto reply = rig.create("/create-user/bob/10000000001");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"balance":10000000000,"status":"success","user":"bob"})");
  EXPECT_TRUE(log.contains("⚠️ create-user balance capped: requested=10000000001 capped=10000000000"));
  ASSERT_EQ(rig.submitted.size(), 1u);
  const transaction::Transaction& tx = rig.submitted[0];
  const std::string treasury = util::base58_encode(ByteView(rig.funding->public_key.data(), 32));
  EXPECT_EQ(tx.transaction_type, transaction::TransactionType::Transfer);
  EXPECT_EQ(tx.from, treasury);
  EXPECT_EQ(tx.public_key, treasury);
  EXPECT_EQ(tx.to, "bob");
  EXPECT_TRUE(tx.amount == u128{10'000'000'000});
  EXPECT_EQ(tx.fee, 5'000u);
  EXPECT_EQ(tx.last_valid_slot, 2'148u);
  EXPECT_EQ(tx.timestamp, 1'700'000'000'123u);
  EXPECT_EQ(util::hex_encode(ByteView(tx.recent_blockhash.data(), 32)), std::string(64, 'a'));
  const Bytes message = transaction::canonical_signing_message(tx, false);
  auto signature = util::base58_decode(tx.signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519_verify(ByteView(rig.funding->public_key.data(), 32), message, *signature));
  EXPECT_EQ(tx.tx_hash, transaction::canonical_tx_hash(tx));

  // 10^10 exactly is not capped and logs nothing; 2^128-1 is capped.
  log.clear();
  EXPECT_EQ(test::reply_body(rig.create("/create-user/carol/10000000000"))["balance"], 10'000'000'000ULL);
  EXPECT_FALSE(log.contains("capped"));
  EXPECT_EQ(test::reply_body(rig.create("/create-user/dave/340282366920938463463374607431768211455"))["balance"],
            10'000'000'000ULL);
}

TEST(CreateUser, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(OnboardingRig&)> setup;
    std::uint16_t status;
    json body;
  };
  const std::vector<Case> cases{
      {"no funding key", [](OnboardingRig& r) { r.funding = nullptr; }, 503,
       {{"message", "Funding account not available on this node"}, {"status", "error"}}},
      {"existing account", [](OnboardingRig& r) { r.existing.insert("erin"); }, 400,
       {{"message", "User already exists"}, {"status", "error"}}},
      {"no anchor", [](OnboardingRig& r) { r.anchor.reset(); }, 503,
       {{"message", "No recent blockhash available; retry shortly"}, {"status", "error"}}},
      {"ingress refusal",
       [](OnboardingRig& r) { r.verdict = {400, R"({"message":"Insufficient balance","status":"error"})"}; }, 500,
       {{"message", "Failed to save user: Insufficient balance"}, {"status", "error"}}},
  };
  for (const auto& c : cases) {
    OnboardingRig rig;
    c.setup(rig);
    const auto reply = rig.create("/create-user/erin/5000");
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(test::reply_body(reply), c.body) << c.name;
  }
}

TEST(CreateUser, SubmissionBoundIsEightSeconds) {
  OnboardingRig rig;
  OnboardingSources s = rig.sources();
  s.submit = [](transaction::Transaction) -> runtime::Task<tx_fabric::SubmitReply> {
    co_await runtime::sleep(std::chrono::seconds(60));
    co_return tx_fabric::SubmitReply{};
  };
  test::ClockedReplies world;
  std::optional<http::Response> reply;
  world.start(handle_create_user(s, "/create-user/frank/1"), reply);
  world.advance(std::chrono::milliseconds(7'999));
  EXPECT_FALSE(reply);
  world.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(world.settle_until(reply));
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(test::reply_body(*reply)["message"], "Server timeout while saving user");
}

// ---------------------------------------------------------------------------------------
// Validator registration
// ---------------------------------------------------------------------------------------

std::string valid_pubkey() { return util::base58_encode(ByteView(funding_pair()->public_key.data(), 32)); }
std::string signature_ending(std::uint8_t last) {
  Bytes sig(64, 1);
  sig.back() = last;
  return util::base58_encode(sig);
}

json request_object() {
  return json{{"pubkey", valid_pubkey()},
              {"amount", 1'000'000'000},
              {"signature", signature_ending(31)},
              {"recent_blockhash", std::string(64, 'b')}};
}

TEST(RegisterValidator, ChecksTable) {
  struct Case {
    const char* name;
    json changes;
    std::string error;  // empty: accepted; a trailing '*' matches a prefix
  };
  Bytes short_key(31, 5);
  const std::vector<Case> cases{
      {"defaults", json::object(), ""},
      {"commission 10000", {{"commission_bps", 10'000}}, ""},
      {"commission 10001", {{"commission_bps", 10'001}}, "Commission 10001 bps exceeds max 10000"},
      {"stake below", {{"amount", 999'999'999}}, "Minimum stake is 1000000000 tessel, requested 999999999"},
      {"pubkey 31", {{"pubkey", util::base58_encode(short_key)}, {"signature", "0"}}, "Pubkey must be 32 bytes, got 31"},
      {"signature 32", {{"signature", signature_ending(32)}}, "Invalid ed25519 signature: *"},
      {"blockhash 62", {{"recent_blockhash", std::string(62, 'b')}}, "recent_blockhash must be 32 bytes, got 31"},
      {"blockhash 63", {{"recent_blockhash", std::string(63, 'b')}}, "Invalid recent_blockhash hex: *"},
  };
  for (const auto& c : cases) {
    OnboardingRig rig;
    json body = request_object();
    body.update(c.changes);
    const auto reply = rig.reg(body.dump());
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 202) << c.name;
      ASSERT_EQ(rig.submitted.size(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(reply.status, 400) << c.name;
    const std::string error = test::reply_body(reply)["error"];
    if (c.error.back() == '*') {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(rig.submitted.empty()) << c.name;
  }
}

TEST(RegisterValidator, TransactionReplyAndForms) {
  OnboardingRig rig;
  json body = request_object();
  auto reply = rig.reg(body.dump());
  ASSERT_EQ(rig.submitted.size(), 1u);
  const transaction::Transaction tx = rig.submitted[0];
  EXPECT_EQ(tx.transaction_type, transaction::TransactionType::RegisterValidator);
  EXPECT_EQ(tx.from, valid_pubkey());
  EXPECT_EQ(tx.to, valid_pubkey());
  EXPECT_EQ(tx.compute_units, 1'000u);
  EXPECT_EQ(tx.fee, 5'000u);
  EXPECT_EQ(tx.last_valid_slot, 2'548u);
  EXPECT_EQ(tx.tx_hash, transaction::transaction_id(tx));
  EXPECT_EQ(reply.body, R"({"amount":1000000000,"commission_bps":1000,"note":"Transaction will be included in a future )"
                        R"(block. Validator activates after 1 epoch warmup.","status":"submitted","txHash":")" +
                            tx.tx_hash + R"(","validator":")" + valid_pubkey() + R"("})");

  // The name changes nothing; the array form equals the object form.
  body["name"] = "my validator";
  rig.reg(body.dump());
  const json array = json::array({valid_pubkey(), 1'000'000'000, signature_ending(31), std::string(64, 'b'), nullptr,
                                  nullptr, nullptr, nullptr, nullptr});
  rig.reg(array.dump());
  ASSERT_EQ(rig.submitted.size(), 3u);
  EXPECT_EQ(rig.submitted[1], tx);
  EXPECT_EQ(rig.submitted[2], tx);

  // Without a snapshot the window alone; an explicit last_valid_slot is kept.
  rig.snapshot_slot.reset();
  rig.reg(request_object().dump());
  EXPECT_EQ(rig.submitted.back().last_valid_slot, 2'048u);
  json explicit_slot = request_object();
  explicit_slot["last_valid_slot"] = 77;
  rig.reg(explicit_slot.dump());
  EXPECT_EQ(rig.submitted.back().last_valid_slot, 77u);

  // Undecodable bodies: commission above 65535, a duplicate key, a missing field, a short array.
  json wide = request_object();
  wide["commission_bps"] = 70'000;
  const std::string duplicate = request_object().dump().insert(1, R"("amount":1,)");
  for (const std::string& text : {wide.dump(), duplicate, std::string(R"({"pubkey":"a"})"), std::string("[1,2]")}) {
    EXPECT_EQ(rig.reg(text).status, 400) << text;
  }
  EXPECT_EQ(rig.submitted.size(), 5u);

  // An ingress refusal.
  rig.verdict = {409, R"({"message":"duplicate transaction","status":"error"})"};
  const auto refused = rig.reg(request_object().dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(test::reply_body(refused)["error"], "Transaction ingress rejected: duplicate transaction");
}

}  // namespace
}  // namespace velta::api
