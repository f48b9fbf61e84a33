#include "tx_fabric/submit_handler.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "ingress_rig.hpp"
#include "sharding/cross_shard.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/pipeline.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TransactionType;

constexpr u128 kE15 = 1'000'000'000'000'000;

transaction::Transaction resigned(transaction::Transaction t, std::uint8_t sender) {
  auto kp = key(sender);
  t.from = util::base58_encode(kp.public_key);
  t.public_key = t.from;
  t.signature = util::base58_encode(crypto::ed25519_sign(kp, transaction::canonical_signing_message(t, false)));
  t.tx_hash = transaction::canonical_tx_hash(t);
  return t;
}

transaction::Transaction typed(std::uint8_t sender, TransactionType type, u128 amount, std::uint64_t fee) {
  auto t = signed_transfer(sender);
  t.transaction_type = type;
  t.amount = amount;
  t.fee = fee;
  return resigned(std::move(t), sender);
}

transaction::Transaction paid_to(std::uint8_t sender, std::string recipient) {
  auto t = signed_transfer(sender);
  t.to = std::move(recipient);
  return resigned(std::move(t), sender);
}

struct HandlerRig {
  HandlerRig(FabricConfig config = {}) : rig(8, config) {
    rig.answer_stores_ok();
    rig.start();
    auto s = std::make_shared<SubmitHandlerServices>();
    s->ingress = [in = rig.ingress] { return in; };
    s->is_active_voting_validator = [this] { return voting; };
    s->verify_evm_wrapper = [](const transaction::Transaction& tx) { return verify_evm_wrapper(tx); };
    s->pending_count = [this](const TxFabric& f) { return pending ? *pending : fabric_pending_total(f); };
    s->compliance = [this](const transaction::Transaction&, const std::string&) { return compliance; };
    s->balance = [this](std::string key) -> runtime::Task<u128> { co_return balances[key]; };
    services = s;
  }
  SubmitReply post(transaction::Transaction tx) {
    return runtime::run_to_completion(rig.ctx, handle_submit_transaction(std::move(tx), services));
  }
  void fund(const transaction::Transaction& tx, u128 amount) { balances[tx.from] = amount; }

  IngressRig rig;
  bool voting = true;
  std::optional<std::size_t> pending;
  CompliancePreflight compliance;
  std::map<std::string, u128> balances;
  std::shared_ptr<const SubmitHandlerServices> services;
};

TEST(SubmitHandler, ReplyTable) {
  struct Case {
    const char* name;
    transaction::Transaction tx;
    u128 balance = 0;
    bool voting = true;
    std::optional<std::string> accept_tx;
    std::optional<std::string> relay;
    std::optional<std::size_t> pending;
    bool compliance_fails = false;
    std::uint16_t status = 202;
    std::string code;     // empty: the success shape
    std::string message;  // a prefix of the message
    std::string warning;  // a part of the warning line; empty: no rejection line
  };
  const u128 rich = kE15 * 10;
  auto bad_sig = signed_transfer(9);
  bad_sig.amount = 2;
  auto accepted = [](const char* name, transaction::Transaction tx, u128 balance) {
    Case c;
    c.name = name;
    c.tx = std::move(tx);
    c.balance = balance;
    return c;
  };
  auto refused = [&](const char* name, transaction::Transaction tx, u128 balance, std::uint16_t status,
                     std::string code, std::string message, std::string warning) {
    Case c = accepted(name, std::move(tx), balance);
    c.status = status;
    c.code = std::move(code);
    c.message = std::move(message);
    c.warning = std::move(warning);
    return c;
  };
  auto follower = [](Case c, std::optional<std::string> accept_tx, std::optional<std::string> relay) {
    c.voting = false;
    c.accept_tx = std::move(accept_tx);
    c.relay = std::move(relay);
    return c;
  };
  auto pending = [](Case c, std::size_t n) {
    c.pending = n;
    return c;
  };
  Case compliance = refused("compliance", signed_transfer(18), rich, 422, "COMPLIANCE_REJECTED",
                            "Transaction rejected by enterprise compliance preflight",
                            "[TX_REJECT] REASON=ComplianceFailed Sig=");
  compliance.compliance_fails = true;
  const std::vector<Case> cases = {
      follower(refused("follower without switches", signed_transfer(10), rich, 503, "NON_VALIDATOR_TX_SUBMIT_DISABLED",
                       "This node is a non-voting follower and cannot safely include transactions.",
                       "[TX_REJECT] REASON=NonValidatorSubmit Sig="),
               std::nullopt, std::nullopt),
      follower(accepted("follower with relay ' Yes '", signed_transfer(11), rich), std::nullopt, " Yes "),
      follower(refused("accept-tx 0 wins over relay", signed_transfer(12), rich, 503,
                       "NON_VALIDATOR_TX_SUBMIT_DISABLED", "This node", "FullnodeRelayEnabled=false"),
               "0", "true"),
      refused("bad signature", bad_sig, rich, 400, "INVALID_SIGNATURE_DEBUG", "", "[TX_REJECT] REASON=InvalidSig Sig="),
      refused("EVM wrapper", typed(13, TransactionType::EvmTransfer, 1, 5'000), rich, 400, "INVALID_SIGNATURE_DEBUG",
              "EvmTransfer missing raw tx (token_op)", "REASON=InvalidSig"),
      pending(refused("500,000 pending", signed_transfer(14), rich, 429, "OVERLOADED",
                      "Pipeline is at capacity; retry with backoff", ""),
              500'000),
      pending(accepted("499,999 pending", signed_transfer(15), rich), 499'999),
      refused("zero-amount transfer", signed_transfer(16, 0), rich, 400, "ZERO_AMOUNT",
              "Transfer amount must be greater than zero", "[TX_REJECT] REASON=ZeroAmount Sig="),
      refused("zero-amount delegation goes on", typed(17, TransactionType::StakeDelegate, 0, 25'000), rich, 400,
              "TX_REJECTED", "Transaction rejected: ", "[TX_REJECTED] Reason="),
      refused("recipient not an account", paid_to(23, "../../etc/passwd"), rich, 400, "INVALID_RECIPIENT",
              "Transfer: recipient must be an account", "[TX_REJECT] REASON=InvalidRecipient Sig="),
      refused("empty recipient", paid_to(24, ""), rich, 400, "INVALID_RECIPIENT",
              "Transfer: recipient must be an account", "[TX_REJECT] REASON=InvalidRecipient Sig="),
      accepted("EVM account recipient", paid_to(25, "0x" + std::string(40, 'e')), rich),
      compliance,
      accepted("10^15 passes", typed(19, TransactionType::Transfer, kE15, 5'000), rich),
      refused("unfunded 10^15 + 1", typed(20, TransactionType::Transfer, kE15 + 1, 5'000), 0, 400,
              "INSUFFICIENT_BALANCE", "Sender has insufficient funds (have 0, need 1000000000005001)",
              "[TX_REJECT] REASON=InsufficientBalance Sig="),
      refused("funded 10^15 + 1", typed(21, TransactionType::Transfer, kE15 + 1, 5'000), rich, 400,
              "AMOUNT_TOO_LARGE", "Transfer amount 1000000000000001 exceeds maximum allowed (1000000000000000)",
              "[TX_REJECT] REASON=AmountTooLarge Sig="),
      refused("withdraw pays only its fee, then the staking gate",
              typed(22, TransactionType::WithdrawStake, kE15, 25'000), 25'000, 400, "TX_REJECTED",
              "Transaction rejected: Validation error: staking transaction WithdrawStake is disabled",
              "[TX_REJECTED] Reason="),
  };

  for (const auto& c : cases) {
    HandlerRig h;
    h.voting = c.voting;
    h.pending = c.pending;
    h.compliance.passed = !c.compliance_fails;
    if (c.compliance_fails) h.compliance.errors = {"Sender blocked by sanctions: list"};
    h.fund(c.tx, c.balance);
    test_support::ScopedEnv env(
        {{"VELTA_FULLNODE_ACCEPT_TX", c.accept_tx}, {"VELTA_ENABLE_FULLNODE_TX_RELAY", c.relay}});
    CapturedLog log;
    SubmitReply reply = h.post(c.tx);
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body;
    if (c.code.empty()) {
      EXPECT_EQ(body["status"], "success") << c.name;
      EXPECT_EQ(body["tx_hash"], transaction::canonical_tx_hash(c.tx)) << c.name;
      EXPECT_TRUE(log.contains("[TX_ACCEPTED] Sig=" + c.tx.signature)) << c.name;
      EXPECT_FALSE(log.contains("[TX_REJECT")) << c.name;
      continue;
    }
    EXPECT_EQ(body["status"], "error") << c.name;
    EXPECT_EQ(body["code"], c.code) << c.name;
    EXPECT_EQ(body["message"].get<std::string>().rfind(c.message, 0), 0u) << c.name << " " << reply.body;
    if (c.warning.empty()) {
      EXPECT_FALSE(log.contains("[TX_REJECT")) << c.name;
    } else {
      EXPECT_TRUE(log.has(c.warning, util::log::Level::warn)) << c.name;
    }
  }
}

TEST(SubmitHandler, ReplyShapes) {
  HandlerRig h;
  auto zero = signed_transfer(30, 0);
  h.fund(zero, 1);
  EXPECT_EQ(h.post(zero).body,
            R"({"code":"ZERO_AMOUNT","message":"Transfer amount must be greater than zero","status":"error"})");

  auto tx = signed_transfer(31);
  h.fund(tx, 1'000'000);
  h.compliance = CompliancePreflight{false, false, true, true, {"Sender blocked by sanctions: x"}};
  CapturedLog log;
  auto refused = nlohmann::json::parse(h.post(tx).body);
  EXPECT_EQ(refused["tx_hash"], tx.tx_hash);
  EXPECT_EQ(refused["details"],
            nlohmann::json::parse(
                R"({"errors":["Sender blocked by sanctions: x"],"kyc_sufficient":true,"sanctions_clear":false,"travel_rule_satisfied":true})"));
  EXPECT_TRUE(log.contains("Errors=[\"Sender blocked by sanctions: x\"]"));

  h.compliance = {};
  tx.tx_hash.clear();  // no normalisation line, the canonical hash in the reply
  auto accepted = h.post(tx);
  EXPECT_EQ(accepted.status, 202);
  auto body = nlohmann::json::parse(accepted.body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"estimated_confirmation_time":"5-10 seconds","message":"Transaction accepted for processing","status":"success","tx_hash":")" +
                                        transaction::canonical_tx_hash(tx) + R"(","tx_signature":")" + tx.signature +
                                        R"("})"));
  EXPECT_FALSE(log.contains("[TX HASH NORMALIZE]"));
  EXPECT_TRUE(log.has("🔄 Adding transaction directly to pipeline for TX_PROCESSOR", util::log::Level::info));
}

TEST(SubmitHandler, IngressOverloadAnswers429) {
  FabricConfig one;
  one.max_pending_non_system = 1;
  HandlerRig h(one);
  auto first = signed_transfer(40);
  auto second = signed_transfer(41);
  h.fund(first, 1'000'000);
  h.fund(second, 1'000'000);
  EXPECT_EQ(h.post(first).status, 202);
  auto reply = h.post(second);
  EXPECT_EQ(reply.status, 429);
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["code"], "OVERLOADED");
  EXPECT_EQ(body["message"],
            "Transaction rejected: transaction fabric overloaded: pending non-system capacity 1 reached (current 1)");
}

TEST(SubmitHandler, StoredTransactionIsReadmittedWithTheSubmissionChecksAndNotBroadcast) {
  HandlerRig h;
  auto readmit = [&h](transaction::Transaction tx) {
    return runtime::run_to_completion(h.rig.ctx, readmit_stored_transaction(std::move(tx), h.services));
  };
  auto tx = signed_transfer(60, 700);
  h.fund(tx, 1'000'000);
  ASSERT_TRUE(readmit(tx));
  EXPECT_EQ(fabric_pending_total(*h.rig.fabric), 1u);
  EXPECT_FALSE(h.rig.fabric->in_flight.contains(transaction::canonical_tx_hash(tx)));
  h.rig.ctx.poll();
  EXPECT_TRUE(h.rig.gossiped.empty());

  struct Case {
    const char* name;
    transaction::Transaction tx;
    u128 balance;
    std::string error;
  };
  const Case cases[] = {
      {"already admitted", tx, 1'000'000, "Transaction already known (duplicate)"},
      {"balance short", signed_transfer(61, 700), 5'699, "Sender has insufficient funds (have 5699, need 5700)"},
      {"zero amount", signed_transfer(62, 0), 1'000'000, "Transfer amount must be greater than zero"},
  };
  for (const auto& c : cases) {
    h.fund(c.tx, c.balance);
    auto refused = readmit(c.tx);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  EXPECT_EQ(fabric_pending_total(*h.rig.fabric), 1u);

  // A submission of the same kind is broadcast: the readmission's silence is its own.
  auto fresh = signed_transfer(63, 700);
  h.fund(fresh, 1'000'000);
  ASSERT_EQ(h.post(fresh).status, 202);
  h.rig.ctx.poll();
  EXPECT_EQ(h.rig.gossiped.size(), 1u);
}

// From the moment intake closes, a submission is answered 503 in the unavailable form, also one
// that was already past the first checks when it closed.
TEST(SubmitHandler, ClosedIntakeAnswers503AndAdmitsNothing) {
  for (const bool during_lookup : {false, true}) {
    HandlerRig h;
    auto tx = signed_transfer(43);
    h.fund(tx, 1'000'000);
    auto services = std::make_shared<SubmitHandlerServices>(*h.services);
    if (during_lookup) {
      services->balance = [&h](std::string) -> runtime::Task<u128> {
        h.rig.ingress->close_intake();
        co_return 1'000'000;
      };
    } else {
      h.rig.ingress->close_intake();
    }
    h.services = services;
    auto reply = h.post(tx);
    EXPECT_EQ(reply.status, 503) << during_lookup;
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json::parse(R"({"code":"SUBMISSION_UNAVAILABLE","message":"transaction admission is not running","status":"error"})"))
        << during_lookup;
    EXPECT_EQ(reply.body, submission_unavailable_reply().body);
    EXPECT_EQ(fabric_pending_total(*h.rig.fabric), 0u) << during_lookup;
  }
}

TEST(SubmitHandler, ClassifyReject) {
  struct Row {
    AdmissionError::Kind kind;
    std::uint16_t status;
    std::string_view code;
  };
  const Row rows[] = {
      {AdmissionError::Kind::Duplicate, 409, "DUPLICATE_TRANSACTION"},
      {AdmissionError::Kind::Overloaded, 429, "OVERLOADED"},
      {AdmissionError::Kind::IntakeClosed, 503, "SUBMISSION_UNAVAILABLE"},
      {AdmissionError::Kind::Rejected, 400, "TX_REJECTED"},
  };
  for (const auto& r : rows) {
    auto cls = classify_reject(r.kind);
    EXPECT_EQ(cls.status, r.status) << r.code;
    EXPECT_EQ(cls.code, r.code);
  }
}

TEST(SubmitHandler, EndToEndThroughTheHandlerType) {
  HandlerRig h;
  SubmitTransactionHandler handler = make_submit_transaction_handler(h.services);
  auto tx = signed_transfer(50, 700);
  h.fund(tx, 1'000'000);
  auto reply = runtime::run_to_completion(h.rig.ctx, handler(tx));
  ASSERT_EQ(reply.status, 202) << reply.body;
  LaneSet* lanes = h.rig.fabric->shard_lanes(sharding::shard_of(tx.from, h.rig.fabric->shard_count));
  ASSERT_NE(lanes, nullptr);
  EXPECT_EQ(lanes->lane(FabricLane::Payment).size(), 1u);
  EXPECT_EQ(fabric_pending_total(*h.rig.fabric), 1u);

  auto again = runtime::run_to_completion(h.rig.ctx, handler(tx));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(nlohmann::json::parse(again.body)["code"], "DUPLICATE_TRANSACTION");

  h.rig.fabric->last_submit_us.store(0);  // the visibility settle window has passed
  auto drained = take_block_transactions(h.rig.ingress.get(), 10);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained.front().tx_hash, transaction::canonical_tx_hash(tx));
  EXPECT_EQ(runtime::run_to_completion(h.rig.ctx, handler(tx)).status, 409);
}

}  // namespace
}  // namespace velta::tx_fabric

namespace velta::tx_fabric {
namespace {

TEST(SubmitHandlerServices, TheNodesBalanceAndRoleReaders) {
  auto services = process_submit_handler_services();
  {
    auto cache = runtime::run_to_completion(account::ACCOUNT_BALANCE_CACHE().write());
    cache->put("cached-sender", 4'242);
  }
  EXPECT_EQ(runtime::run_to_completion(services.balance("cached-sender")), 4'242u);
  EXPECT_EQ(runtime::run_to_completion(services.balance("unknown-without-a-database")), 0u);

  struct Row {
    std::optional<std::string> node_type;
    std::optional<std::string> no_voting;
    bool voting;
  };
  for (const auto& r : std::vector<Row>{{"validator", std::nullopt, true},
                                        {" Validator ", std::nullopt, true},
                                        {"validator", "1", false},
                                        {"fullnode", std::nullopt, false},
                                        {std::nullopt, std::nullopt, false}}) {
    test_support::ScopedEnv env({{"NODE_TYPE", r.node_type}, {"VELTA_NO_VOTING", r.no_voting}});
    EXPECT_EQ(services.is_active_voting_validator(), r.voting) << r.node_type.value_or("<unset>");
  }
  EXPECT_FALSE(services.verify_evm_wrapper(transaction::Transaction{}));
}

TEST(SubmitHandler, FullnodePolicy) {
  struct Row {
    std::optional<std::string> accept;
    std::optional<std::string> relay;
    bool expected;
  };
  for (const auto& r : std::vector<Row>{{std::nullopt, std::nullopt, false},
                                        {std::nullopt, " Yes ", true},
                                        {std::nullopt, "TRUE", true},
                                        {std::nullopt, "on", false},
                                        {"0", "true", false},
                                        {"1", std::nullopt, true},
                                        {" yes", "0", true}}) {
    test_support::ScopedEnv env({{"VELTA_FULLNODE_ACCEPT_TX", r.accept}, {"VELTA_ENABLE_FULLNODE_TX_RELAY", r.relay}});
    EXPECT_EQ(fullnode_tx_policy(), r.expected) << r.accept.value_or("<unset>") << "/" << r.relay.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velta::tx_fabric
