#include "tx_fabric/peer_tx_rules.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "account/account_caches.hpp"
#include "account/account_data.hpp"
#include "account/account_loader.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"
#include "ingress_rig.hpp"
#include "runtime/testing.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/pipeline.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::Transaction;
using transaction::TransactionType;

constexpr std::uint8_t kRulesSender = 10;
const std::string kRulesStakingOff = "Validation error: staking transaction {} is disabled: staking state is not yet part of "
                                "the atomic canonical block delta";

std::string rules_key_text(std::uint8_t n) { return util::base58_encode(key(n).public_key); }

void rules_sign(Transaction& t) {
  t.signature = util::base58_encode(crypto::ed25519_sign(
      key(kRulesSender), transaction::canonical_signing_message(t, transaction::uses_contract_form(t.transaction_type))));
  t.tx_hash = transaction::canonical_tx_hash(t);
}

Transaction rules_tx(TransactionType type, u128 amount, std::uint64_t fee) {
  Transaction t;
  t.transaction_type = type;
  t.recent_blockhash = known_anchor();
  t.from = rules_key_text(kRulesSender);
  t.public_key = t.from;
  t.to = recipient_text();
  t.amount = amount;
  t.fee = fee;
  t.last_valid_slot = kAnchorSlot + 100;
  return t;
}

Bytes rules_token_payload(const contract::TokenInstruction& ix) { return *codec::compact_encode(ix); }

// SetMetadata signed by the sender whose encoding is exactly `size` bytes.
Bytes rules_metadata_payload(std::size_t size) {
  contract::token::SetMetadata m{"mint", rules_key_text(kRulesSender), std::string(), std::nullopt, std::nullopt};
  const std::size_t bare = rules_token_payload(m).size();
  m.name = std::string(size - bare, 'n');
  return rules_token_payload(m);
}

// A main database in a fresh folder that holds the sender's account, a chain state whose
// window holds the anchor block at the anchor slot, and the check's services over both.
struct RuleRig {
  RuleRig() {
    storage::clear_block_caches();
    db = storage::testing::open_main(dir);
    auto w = chain->try_write();
    blockchain::Block anchor;
    anchor.hash = util::hex_encode(known_anchor());
    anchor.slot = kAnchorSlot;
    (*w)->chain.push_back(anchor);
    (*w)->current_slot = kAnchorSlot;
    services.verify_tx_signature = [](const Transaction& tx) { return verify_tx_signature(tx); };
    services.database = [this] { return std::shared_ptr<const storage::Database>(db); };
    services.chain = [this] { return chain; };
    services.global_chain = [this] { return chain; };
    services.ingress = [] { return std::shared_ptr<RuridaZeze>(); };
  }
  ~RuleRig() {
    forget_accounts();
    storage::clear_block_caches();
    storage::testing::close_main(db);
  }

  static void forget_accounts() {
    account::ACCOUNTS().clear();
    account::ACCOUNT_LRU().clear();
  }

  void fund(const std::string& account, u128 balance) {
    auto& store = db->db();
    ASSERT_TRUE(store.put(store.cf("accounts"), account, *codec::compact_encode(account::AccountData{balance, {}})));
    forget_accounts();
  }

  Status check(const Transaction& tx, const PeerTxRuleServices& with) {
    return runtime::run_to_completion(validate_transaction(tx, std::make_shared<const PeerTxRuleServices>(with)));
  }

  storage::testing::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  PeerTxRuleServices services;
};

struct RuleCase {
  const char* name;
  std::function<void(Transaction&)> shape;  // before signing
  u128 balance = 1'000'000'000'000;
  bool staking_active = false;
  std::string reason;  // empty: passes; "{size}" stands for the canonical size
  std::string passed_line = {};
  u128 pending = 0;                  // amount of a pending transfer of the sender in the fabric
  bool repeat_signature_fails = false;
};

Transaction rules_shaped(const RuleCase& c) {
  Transaction t = rules_tx(TransactionType::Transfer, 1, 5'000);
  c.shape(t);
  rules_sign(t);
  return t;
}

std::function<void(Transaction&)> rules_as(TransactionType type, u128 amount, std::uint64_t fee,
                                     std::function<void(Transaction&)> more = [](Transaction&) {}) {
  return [=](Transaction& t) {
    t.transaction_type = type;
    t.amount = amount;
    t.fee = fee;
    more(t);
  };
}

std::string rules_staking_off(std::string_view type) {
  std::string text = kRulesStakingOff;
  return text.replace(text.find("{}"), 2, type);
}

TEST(PeerTxRules, EachRuleRefusesWithItsReason) {
  // 0 is not taken from the variable: the built-in minimum applies.
  test_support::ScopedEnv min_stake("MIN_VALIDATOR_STAKE", "0");
  const std::string validator = rules_key_text(30);
  contract::token::CreateToken mint;
  mint.name = "Tok";
  mint.symbol = "TOK";
  mint.mint_authority = rules_key_text(kRulesSender);
  const Bytes create_token = rules_token_payload(mint);
  const Bytes create_account = rules_token_payload(contract::token::CreateAccount{"mint", rules_key_text(31)});
  auto token = [](Bytes payload, std::uint64_t fee) {
    return rules_as(TransactionType::TokenOp, 0, fee, [payload](Transaction& t) { t.token_op = payload; });
  };
  auto contract_code = [](std::size_t length) {
    return rules_as(TransactionType::ContractDeploy, 0, 1'100'000, [length](Transaction& t) {
      t.to = "";
      t.wasm = "0061736d01000000" + std::string(length - 16, '0');
    });
  };
  auto stake = [&](TransactionType type, u128 amount, std::uint64_t commission = 0, std::string to = {}) {
    return rules_as(type, amount, 25'000, [=](Transaction& t) {
      t.to = to;
      t.compute_units = commission;
    });
  };
  const std::string sender = rules_key_text(kRulesSender);

  const std::vector<RuleCase> cases = {
      {"transfer passes", [](Transaction&) {}, 1'000'000, false, "", "✅ All validation checks completed successfully"},
      // The structural limits come first and already hold a Transfer of 0.
      {"transfer of 0, funded", rules_as(TransactionType::Transfer, 0, 5'000), 1'000'000, false,
       "Validation error: Transfer: amount must be greater than zero"},
      {"transfer of 0, unfunded", rules_as(TransactionType::Transfer, 0, 5'000), 0, false,
       "Validation error: Transfer: amount must be greater than zero"},
      {"unfunded transfer", [](Transaction&) {}, 5'000, false, "💸 insufficient balance: have 5000, need 5001"},
      {"pending spend exhausts the balance", [](Transaction&) {}, 10'000, false,
       "💸 insufficient balance: have 10000, need 10002", "", 1},
      {"amount and fee overflow", rules_as(TransactionType::Transfer, kU128Max, 5'000), 0, false, "❌ arithmetic overflow"},
      {"repeated signature check fails", [](Transaction&) {}, 1'000'000, false, "memo says no", "", 0, true},
      {"delegation 999,999,999", stake(TransactionType::StakeDelegate, 999'999'999, 0, validator), 2'000'000'000, true,
       "Validation error: StakeDelegate: minimum delegation is 1000000000 tessel"},
      {"delegation 1,000,000,000", stake(TransactionType::StakeDelegate, 1'000'000'000, 0, validator), 2'000'000'000,
       true, "", "✅ StakeDelegate checks passed (amount=1000000000, validator=" + validator + ")"},
      {"delegation before the activation slot", stake(TransactionType::StakeDelegate, 1'000'000'000, 0, validator),
       2'000'000'000, false, rules_staking_off("StakeDelegate")},
      {"register with to = from, commission 10,000",
       stake(TransactionType::RegisterValidator, 1'000'000'000, 10'000, sender), 2'000'000'000, true, "",
       "✅ RegisterValidator checks passed (stake=1000000000, commission=10000bps)"},
      {"register with commission 10,001", stake(TransactionType::RegisterValidator, 1'000'000'000, 10'001),
       2'000'000'000, true, "Validation error: RegisterValidator: commission exceeds 10,000 basis points"},
      {"register delegating to another key", stake(TransactionType::RegisterValidator, 1'000'000'000, 0, validator),
       2'000'000'000, true,
       "Validation error: RegisterValidator: delegation target must be empty or equal the registering validator"},
      {"register 999,999,999 under MIN_VALIDATOR_STAKE 0", stake(TransactionType::RegisterValidator, 999'999'999),
       2'000'000'000, true, "Validation error: RegisterValidator: stake must be in 1000000000..=u64::MAX"},
      {"token payload of 16,384 bytes", token(rules_metadata_payload(16'384), 25'000 + 163'840), 1'000'000, false, "",
       "TokenOp checks passed (fee=188840 tessel, payload=16384 bytes)"},
      {"token payload of 16,385 bytes", token(rules_metadata_payload(16'385), std::numeric_limits<std::uint64_t>::max()),
       0, false, "Validation error: TokenOp: payload size 16385 out of range [1, 16384]"},
      {"empty token payload", token(Bytes{}, std::numeric_limits<std::uint64_t>::max()), 0, false,
       "Validation error: TokenOp: payload size 0 out of range [1, 16384]"},
      {"missing token payload", rules_as(TransactionType::TokenOp, 0, std::numeric_limits<std::uint64_t>::max()), 0, false,
       "Validation error: TokenOp: missing token_op payload"},
      {"CreateToken without the creation surcharge", token(create_token, 25'000 + 10 * create_token.size()), 1'000'000,
       false,
       fmt::format("Validation error: transaction fee {} is below deterministic consensus minimum {}",
                   25'000 + 10 * create_token.size(), 10'000'025'000 + 10 * create_token.size())},
      {"token account for another owner", token(create_account, 25'000 + 10 * create_account.size()), 1'000'000,
       false, "", "TokenOp checks passed"},
      {"contract code of 524,288 bytes", contract_code(524'288), 10'000'000, false,
       "Validation error: transaction canonical size {size} exceeds 393216 bytes"},
      {"contract code of 524,289 bytes", contract_code(524'289), 10'000'000, false,
       "Validation error: transaction canonical size {size} exceeds 393216 bytes"},
      {"stake undelegation", stake(TransactionType::StakeUndelegate, 1'000'000'000, 0, validator), 2'000'000'000, true,
       rules_staking_off("StakeUndelegate")},
      {"validator exit", stake(TransactionType::ValidatorExit, 0), 2'000'000'000, true,
       rules_staking_off("ValidatorExit")},
      {"stake withdrawal", stake(TransactionType::WithdrawStake, 0, 0, validator), 2'000'000'000, true,
       rules_staking_off("WithdrawStake")},
  };

  RuleRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv staking(blockchain::kStakingActivationVar,
                                    c.staking_active ? std::optional<std::string>("0") : std::nullopt);
    const Transaction tx = rules_shaped(c);
    rig.fund(tx.from, c.balance);
    PeerTxRuleServices services = rig.services;
    std::optional<IngressRig> ingress;
    if (c.pending > 0) {
      ingress.emplace();
      ingress->start();
      Transaction earlier = rules_tx(TransactionType::Transfer, c.pending, 5'000);
      earlier.timestamp = 1;
      rules_sign(earlier);
      ASSERT_TRUE(fabric_submit_with_anchor(ingress->fabric.get(), earlier, BatchAnchor{kAnchorSlot}));
      services.ingress = [in = ingress->ingress] { return in; };
    }
    if (c.repeat_signature_fails) {
      services.verify_tx_signature = [](const Transaction&) -> Status { return Err("memo says no"); };
    }
    CapturedLog log;
    const Status got = rig.check(tx, services);
    std::string reason = c.reason;
    if (auto at = reason.find("{size}"); at != std::string::npos) {
      reason.replace(at, 6, std::to_string(blockchain::transaction_canonical_size(tx)));
    }
    if (reason.empty()) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_TRUE(log.contains("[VALIDATE:" + transaction::canonical_tx_hash(tx) +
                               "] - ✅ All validation checks completed successfully"));
      if (!c.passed_line.empty()) {
        EXPECT_TRUE(log.contains(c.passed_line));
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), reason);
    }
  }
}

// The type rules on their own, with the texts they answer. The structural limits refuse every
// one of these transactions first (with their own texts, see the table above).
TEST(PeerTxRules, TypeRulesOnTheirOwn) {
  test_support::ScopedEnv min_stake("MIN_VALIDATOR_STAKE", "0");
  const std::string from = rules_key_text(kRulesSender);
  const std::string other = rules_key_text(30);
  auto with = [](std::function<void(Transaction&)> shape) {
    Transaction t = rules_tx(TransactionType::Transfer, 1, 5'000);
    shape(t);
    return t;
  };
  auto stake = [](TransactionType type, u128 amount, std::string to, std::uint64_t commission = 0) {
    return rules_as(type, amount, 25'000, [=](Transaction& t) {
      t.to = to;
      t.compute_units = commission;
    });
  };
  auto token = [](std::optional<Bytes> payload, u128 amount = 0, std::string payer = {}) {
    return rules_as(TransactionType::TokenOp, amount, 25'000, [=](Transaction& t) {
      t.token_op = payload;
      if (!payer.empty()) t.from = payer;
    });
  };
  contract::token::Transfer moved;
  moved.authority = other;
  struct Case {
    const char* name;
    std::function<void(Transaction&)> shape;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"transfer of 0", rules_as(TransactionType::Transfer, 0, 5'000), "Transfer: amount must be > 0"},
      {"delegation 999,999,999", stake(TransactionType::StakeDelegate, 999'999'999, other),
       "⛔ StakeDelegate: minimum delegation is 1000000000 tessel, got 999999999"},
      {"delegation without validator", stake(TransactionType::StakeDelegate, 1'000'000'000, ""),
       "⛔ StakeDelegate: validator pubkey (tx.to) must not be empty"},
      {"delegation to a non-key", stake(TransactionType::StakeDelegate, 1'000'000'000, "not-a-key"),
       "⛔ StakeDelegate: invalid validator pubkey 'not-a-key'"},
      {"delegation 1,000,000,000", stake(TransactionType::StakeDelegate, 1'000'000'000, other), std::nullopt},
      {"register below the built-in minimum", stake(TransactionType::RegisterValidator, 999'999'999, ""),
       "⛔ RegisterValidator: minimum stake is 1000000000 tessel, got 999999999"},
      {"register from a non-key",
       rules_as(TransactionType::RegisterValidator, 1'000'000'000, 25'000, [](Transaction& t) { t.from = "x"; }),
       "⛔ RegisterValidator: invalid validator pubkey 'x'"},
      {"register delegating to a non-key", stake(TransactionType::RegisterValidator, 1'000'000'000, "bad"),
       "⛔ RegisterValidator: invalid delegation target 'bad'"},
      {"register delegating to another key", stake(TransactionType::RegisterValidator, 1'000'000'000, other),
       std::nullopt},
      {"register with to = from, commission 10,000",
       stake(TransactionType::RegisterValidator, 1'000'000'000, from, 10'000), std::nullopt},
      {"register with commission 10,001", stake(TransactionType::RegisterValidator, 1'000'000'000, from, 10'001),
       "⛔ RegisterValidator: commission 10001 bps exceeds max 10000"},
      {"token op moving coins", token(rules_metadata_payload(200), 1),
       "TokenOp: tx.amount must be 0 (got 1). Token ops only spend the fee."},
      {"token op paid by a non-key", token(rules_metadata_payload(200), 0, "x"), "TokenOp: invalid fee-payer pubkey 'x'"},
      {"missing token payload", token(std::nullopt), "TokenOp: missing token_op payload"},
      {"empty token payload", token(Bytes{}), "TokenOp: payload size 0 out of range [1, 16384]"},
      {"token payload of 16,385 bytes", token(rules_metadata_payload(16'385)),
       "TokenOp: payload size 16385 out of range [1, 16384]"},
      {"token payload of 16,384 bytes", token(rules_metadata_payload(16'384)), std::nullopt},
      {"undecodable token payload", token(Bytes{13, 0, 0, 0}),
       "TokenOp: failed to deserialize token_op: " +
           codec::compact_decode<contract::TokenInstruction>(Bytes{13, 0, 0, 0}).error().message},
      {"token account for another owner", token(rules_token_payload(contract::token::CreateAccount{"mint", other})),
       std::nullopt},
      {"token transfer signed by another authority", token(rules_token_payload(moved)),
       "TokenOp: authority field '" + other + "' must equal tx.from '" + from + "' (signer)"},
      {"vote", rules_as(TransactionType::Vote, 0, 10'000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer_tx_type_rule(with(c.shape), "[VALIDATE:test]"), c.reason);
  }
}

// A failure the structural limits let through: an anchor the node does not know is refused
// by the window rule with its display text, which is also logged.
TEST(PeerTxRules, UnknownAnchorIsRefusedByTheWindow) {
  RuleRig rig;
  Transaction tx = rules_tx(TransactionType::Transfer, 1, 5'000);
  tx.recent_blockhash.fill(0x11);
  rules_sign(tx);
  rig.fund(tx.from, 1'000'000);
  CapturedLog log;
  const Status got = rig.check(tx, rig.services);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Validation error: tx recent_blockhash 1111111111111111.. is not a known canonical block");
  EXPECT_TRUE(log.contains("blockhash/expiry rejected: " + got.error()));
}

// A peer transfer that passes the rule check enters ingress: the anchor is found in the
// database, the slot comes from the chain handle.
TEST(PeerTxRules, APeerTransferIsAdmittedThroughThePipeline) {
  RuleRig rig;
  {
    storage::WriteBatch batch;
    const std::string hash = util::hex_encode(known_anchor());
    batch.put(rig.db->db().cf(storage::BLOCKS_CF), storage::be8(3),
              storage::testing::encode(storage::testing::make_block(3, hash, 950)));
    storage::stage_block_hash_index(batch, rig.db->db(), hash, storage::be8(3));
    ASSERT_TRUE(rig.db->db().write(batch));
  }
  (*rig.chain->try_write())->chain.clear();  // the anchor is found only in the database
  IngressRig ingress;
  ingress.answer_stores_ok();
  ingress.start();

  Transaction tx = rules_tx(TransactionType::Transfer, 7, 5'000);
  rules_sign(tx);
  rig.fund(tx.from, 1'000'000);
  PeerTxRuleServices rules = rig.services;
  rules.global_chain = [] { return std::shared_ptr<blockchain::ChainLock>(); };
  rules.ingress = [in = ingress.ingress] { return in; };
  auto pipeline = process_pipeline_services();
  pipeline.ingress = rules.ingress;
  pipeline.validate_transaction = [shared = std::make_shared<const PeerTxRuleServices>(rules)](Transaction t) {
    return validate_transaction(std::move(t), shared);
  };
  auto services = std::make_shared<const PipelineServices>(std::move(pipeline));

  auto admitted = runtime::run_to_completion(ingress.ctx, submit_to_pipeline(tx, "TX_BG", services));
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_TRUE(ingress.fabric->dedup.is_duplicate_transaction(transaction::canonical_tx_hash(tx)));
  EXPECT_EQ(fabric_sender_pending_spend(*ingress.fabric, tx.from), 5'007u);

  // The same sender now spends more than it holds once the pending transfer counts.
  rig.fund(tx.from, 10'007);
  Transaction second = rules_tx(TransactionType::Transfer, 1, 5'000);
  rules_sign(second);
  auto refused = runtime::run_to_completion(ingress.ctx, submit_to_pipeline(second, "TX_BG", services));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), blockchain::BlockchainErrorKind::Database);
  EXPECT_EQ(refused.error().text(), "💸 insufficient balance: have 10007, need 10008");
}

}  // namespace
}  // namespace velta::tx_fabric
