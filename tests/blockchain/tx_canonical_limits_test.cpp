#include "blockchain/tx_canonical_limits.hpp"

#include <gtest/gtest.h>

#include "transaction/compute_units.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

std::string pubkey(std::uint8_t fill) {
  Bytes key(32, fill);
  return util::base58_encode(key);
}

Transaction transfer() {
  Transaction tx;
  tx.transaction_type = TransactionType::Transfer;
  tx.from = pubkey(1);
  tx.to = pubkey(2);
  tx.amount = 1;
  tx.fee = 5'000;
  return tx;
}

Transaction of_type(TransactionType t) {
  Transaction tx = transfer();
  tx.transaction_type = t;
  tx.fee = 1'000'000;
  return tx;
}

Bytes token_payload(const contract::TokenInstruction& ix) { return *codec::compact_encode(ix); }

std::string check_text(const Transaction& tx) {
  auto r = check_tx_canonical_limits(tx);
  return r ? std::string() : r.error().text();
}

TEST(TransactionCanonicalSize, EqualsTheRecordEncodingLength) {
  std::vector<Transaction> txs;
  txs.push_back(Transaction{});
  Transaction full = transfer();
  full.signature = "sig";
  full.public_key = "pk";
  full.tx_hash = "hash";
  full.processor = "run";
  full.wasm = "0061736d";
  full.vote_data = Bytes{1, 2, 3};
  full.token_op = Bytes{4};
  full.idempotency_key = Hash32{};
  full.read_set = {"a", "bb"};
  full.write_set = {"ccc"};
  full.kv_access_list = {{"contract", "key", true}, {"", "", false}};
  txs.push_back(full);
  for (const auto& tx : txs) {
    EXPECT_EQ(transaction_canonical_size(tx), transaction::encode_transaction_record(tx)->size());
  }
}

TEST(IsBase58Pubkey, AcceptsOnly32ByteKeys) {
  EXPECT_TRUE(is_base58_pubkey(pubkey(0xFF)));
  EXPECT_TRUE(is_base58_pubkey(pubkey(0)));  // 32 leading '1's
  EXPECT_FALSE(is_base58_pubkey(util::base58_encode(Bytes(31, 7))));
  EXPECT_FALSE(is_base58_pubkey(util::base58_encode(Bytes(33, 7))));
  EXPECT_FALSE(is_base58_pubkey("0OIl"));
  EXPECT_FALSE(is_base58_pubkey(std::string(300'000, 'z')));
}

TEST(CheckTxCanonicalLimits, LimitsAtEachBoundary) {
  struct Case {
    const char* name;
    void (*change)(Transaction&);
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"size at the limit", [](Transaction& t) { t.tx_hash.assign(393'216 - transaction_canonical_size(t), 'h'); }, ""},
      {"size one above",
       [](Transaction& t) { t.tx_hash.assign(393'217 - transaction_canonical_size(t), 'h'); },
       "transaction canonical size 393217 exceeds 393216 bytes"},
      {"40 + 24 account entries", [](Transaction& t) { t.read_set.assign(40, "r"); t.write_set.assign(24, "w"); }, ""},
      {"40 + 25 account entries",
       [](Transaction& t) { t.read_set.assign(40, "r"); t.write_set.assign(25, "w"); },
       "transaction account access list has 65 entries, exceeds 64"},
      {"128 kv entries", [](Transaction& t) { t.kv_access_list.assign(128, {"c", "k", false}); }, ""},
      {"129 kv entries", [](Transaction& t) { t.kv_access_list.assign(129, {"c", "k", false}); },
       "transaction KV access list has 129 entries, exceeds 128"},
      {"4,000,000 units", [](Transaction& t) { t.compute_units = 4'000'000; t.fee = 4'000'000; }, ""},
      {"4,000,001 units on an EvmContract",
       [](Transaction& t) { t.compute_units = 4'000'001; t.transaction_type = TransactionType::EvmContract; },
       "declared compute_units 4000001 exceeds per-transaction maximum 4000000"},
      {"wasm text of 262,145", [](Transaction& t) { t.wasm = std::string(262'145, '0'); },
       "encoded WASM/calldata size 262145 exceeds 262144 bytes"},
      {"vote data of 262,145", [](Transaction& t) { t.vote_data = Bytes(262'145, 0); },
       "call/vote payload exceeds 262144 bytes"},
      {"fee at the minimum", [](Transaction& t) { t.fee = 5'000; }, ""},
      {"fee one below", [](Transaction& t) { t.fee = 4'999; },
       "transaction fee 4999 is below deterministic consensus minimum 5000"},
  };
  for (const auto& c : cases) {
    Transaction tx = transfer();
    c.change(tx);
    EXPECT_EQ(check_text(tx), c.error) << c.name;
  }
  // A refusal is a Validation error.
  Transaction tx = transfer();
  tx.fee = 0;
  EXPECT_EQ(check_tx_canonical_limits(tx).error().kind(), BlockchainErrorKind::Validation);
}

TEST(CheckTxCanonicalLimits, TypeRules) {
  const std::string a = pubkey(1);
  const std::string b = pubkey(2);
  struct Case {
    const char* name;
    TransactionType type;
    std::function<void(Transaction&)> change;
    std::string error;
  };
  const std::string wasm8 = "0061736d01000000";
  const std::vector<Case> cases = {
      {"transfer of 0", TransactionType::Transfer, [](Transaction& t) { t.amount = 0; },
       "Transfer: amount must be greater than zero"},
      {"delegation below minimum", TransactionType::StakeDelegate, [](Transaction& t) { t.amount = 999'999'999; },
       "StakeDelegate: minimum delegation is 1000000000 tessel"},
      {"delegation at minimum", TransactionType::StakeDelegate, [](Transaction& t) { t.amount = 1'000'000'000; }, ""},
      {"delegation above u64", TransactionType::StakeDelegate,
       [](Transaction& t) { t.amount = static_cast<u128>(1) << 64; }, "StakeDelegate: amount exceeds u64::MAX"},
      {"delegation to a bad key", TransactionType::StakeDelegate,
       [](Transaction& t) { t.amount = 1'000'000'000; t.to = "x"; },
       "StakeDelegate: validator must be a 32-byte base58 public key"},
      {"undelegate 0 before key", TransactionType::StakeUndelegate, [](Transaction& t) { t.amount = 0; t.to = "x"; },
       "StakeUndelegate: amount must be in 1..=u64::MAX"},
      {"undelegate to a bad key", TransactionType::StakeUndelegate, [](Transaction& t) { t.to = ""; },
       "StakeUndelegate: validator must be a 32-byte base58 public key"},
      {"deploy without wasm", TransactionType::ContractDeploy, [](Transaction&) {},
       "ContractDeploy: missing WASM bytecode"},
      {"deploy with odd hex", TransactionType::ContractDeploy, [](Transaction& t) { t.wasm = "0061736"; },
       "ContractDeploy: invalid hex WASM: "},
      {"deploy with 4-byte header", TransactionType::ContractDeploy, [](Transaction& t) { t.wasm = "0061736d"; },
       "ContractDeploy: invalid WASM header"},
      {"deploy with 8-byte header", TransactionType::ContractDeploy, [&](Transaction& t) { t.wasm = wasm8; }, ""},
      {"call without address", TransactionType::ContractCall, [](Transaction& t) { t.to.clear(); },
       "ContractCall: missing contract address"},
      {"call without export", TransactionType::ContractCall, [](Transaction&) {}, ""},
      {"call with empty export", TransactionType::ContractCall, [](Transaction& t) { t.processor = ""; },
       "ContractCall: export name must contain 1..=128 bytes"},
      {"call with 129-byte export", TransactionType::ContractCall,
       [](Transaction& t) { t.processor = std::string(129, 'e'); },
       "ContractCall: export name must contain 1..=128 bytes"},
      {"register below minimum", TransactionType::RegisterValidator, [](Transaction& t) { t.amount = 5; },
       "RegisterValidator: stake must be in 1000000000..=u64::MAX"},
      {"register to itself, 10,000 bps", TransactionType::RegisterValidator,
       [](Transaction& t) { t.amount = 1'000'000'000; t.to = t.from; t.compute_units = 10'000; }, ""},
      {"register 10,001 bps", TransactionType::RegisterValidator,
       [](Transaction& t) { t.amount = 1'000'000'000; t.to.clear(); t.compute_units = 10'001; },
       "RegisterValidator: commission exceeds 10,000 basis points"},
      {"register for another", TransactionType::RegisterValidator, [](Transaction& t) { t.amount = 1'000'000'000; },
       "RegisterValidator: delegation target must be empty or equal the registering validator"},
      {"exit with a bad key", TransactionType::ValidatorExit, [](Transaction& t) { t.from = "0"; },
       "ValidatorExit: validator must be a 32-byte base58 public key"},
      {"withdraw with a bad key", TransactionType::WithdrawStake, [](Transaction& t) { t.to = "0"; },
       "WithdrawStake: delegator and validator must be 32-byte base58 public keys"},
      {"token op with amount", TransactionType::TokenOp, [](Transaction& t) { t.amount = 1; },
       "TokenOp: amount must be zero"},
      {"token op without payload", TransactionType::TokenOp, [](Transaction& t) { t.amount = 0; },
       "TokenOp: missing token_op payload"},
      {"token op with empty payload", TransactionType::TokenOp, [](Transaction& t) { t.amount = 0; t.token_op = Bytes{}; },
       "TokenOp: payload size 0 out of range [1, 16384]"},
      {"token op undecodable", TransactionType::TokenOp,
       [](Transaction& t) { t.amount = 0; t.token_op = Bytes{13, 0, 0, 0}; },
       "TokenOp: invalid payload: invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {"token account for anyone", TransactionType::TokenOp,
       [](Transaction& t) {
         t.amount = 0;
         t.token_op = token_payload(contract::token::CreateAccount{"mint", "someone"});
       },
       ""},
      {"token transfer by another", TransactionType::TokenOp,
       [&](Transaction& t) {
         t.amount = 0;
         contract::token::Transfer x;
         x.authority = b;
         t.token_op = token_payload(x);
       },
       "TokenOp: authority '" + b + "' does not match signed fee payer '" + a + "'"},
  };
  for (const auto& c : cases) {
    Transaction tx = of_type(c.type);
    c.change(tx);
    const std::string text = check_text(tx);
    if (c.error.empty() || c.error.back() != ' ') {
      EXPECT_EQ(text, c.error) << c.name;
    } else {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.name << ": " << text;
    }
  }
}

TEST(RequiredComputeUnits, MinimumFeeTheLimitsCheckUses) {
  Transaction tx = transfer();
  tx.compute_units = 9'000'000;
  EXPECT_EQ(*transaction::required_compute_units(tx), 4'000'000u);
  tx.compute_units = 0;
  EXPECT_EQ(*transaction::required_compute_units(tx), 5'000u);
  tx.transaction_type = TransactionType::ContractDeploy;
  tx.wasm = "00";
  EXPECT_EQ(*transaction::required_compute_units(tx), 500'002u);
  tx.transaction_type = TransactionType::TokenOp;
  tx.token_op = token_payload(contract::token::CreateToken{});
  EXPECT_EQ(*transaction::required_compute_units(tx), 25'000u + 10 * tx.token_op->size() + 10'000'000'000u);
}

}  // namespace
}  // namespace velta::blockchain
