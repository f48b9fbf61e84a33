#include "blockchain/recent_blockhash.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "blockchain/chain_head_snapshot.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "staking/min_stake.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;
using test_support::ScopedEnv;

constexpr std::uint64_t kNow = 10'000;

Hash32 anchor_hash(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

Transaction transfer(std::uint64_t last_valid_slot, std::uint8_t anchor = 1) {
  Transaction t;
  t.transaction_type = TransactionType::Transfer;
  t.amount = 1;
  t.fee = 5'000;
  t.last_valid_slot = last_valid_slot;
  t.recent_blockhash = anchor_hash(anchor);
  return t;
}

// Anchors: byte 1 at the current slot, 2 at 2,048 slots old, 3 at 2,049 slots old, 4 in
// the future; byte 5 only in the database.
struct Window {
  std::map<std::string, std::uint64_t> chain = {{util::hex_encode(anchor_hash(1)), kNow},
                                                {util::hex_encode(anchor_hash(2)), kNow - 2'048},
                                                {util::hex_encode(anchor_hash(3)), kNow - 2'049},
                                                {util::hex_encode(anchor_hash(4)), kNow + 1}};
  std::map<std::string, std::uint64_t> database = {{util::hex_encode(anchor_hash(5)), kNow - 5}};
  int database_reads = 0;

  RecentBlockhashContext context() {
    RecentBlockhashContext c;
    c.current_slot = kNow;
    c.chain = [this](std::string_view h) -> std::optional<std::uint64_t> {
      auto it = chain.find(std::string(h));
      return it == chain.end() ? std::nullopt : std::optional(it->second);
    };
    c.database = [this](std::string_view h) -> std::optional<std::uint64_t> {
      ++database_reads;
      auto it = database.find(std::string(h));
      return it == database.end() ? std::nullopt : std::optional(it->second);
    };
    return c;
  }
};

std::string outcome(const Result<void, BlockchainError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(ValidateRecentBlockhash, WindowTable) {
  struct Case {
    const char* name;
    Transaction tx;
    bool in_block;
    std::string expected;
  };
  Transaction zero = transfer(kNow + 5);
  zero.recent_blockhash = Hash32{};
  const std::string hex6 = util::hex_encode(anchor_hash(6)).substr(0, 16);
  const std::vector<Case> cases = {
      {"last_valid_slot = current", transfer(kNow), false, "ok"},
      {"+2,112 at admission", transfer(kNow + 2'112), false, "ok"},
      {"+2,113 at admission", transfer(kNow + 2'113), false,
       "Validation error: tx last_valid_slot 12113 exceeds max window (+2112) from current_slot 10000"},
      {"+2,113 in a block", transfer(kNow + 2'113), true, "ok"},
      {"expired", transfer(kNow - 1), true, "Validation error: tx expired: current_slot 10000 > last_valid_slot 9999"},
      {"last_valid_slot 0 before a zero anchor", [] {
         Transaction t = transfer(0);
         t.recent_blockhash = Hash32{};
         return t;
       }(), false, "Validation error: tx missing last_valid_slot (never-expiring tx forbidden)"},
      {"zero anchor", zero, false, "Validation error: tx recent_blockhash is zero (not a valid anchor outside genesis)"},
      {"anchor 2,048 slots old", transfer(kNow + 5, 2), false, "ok"},
      {"anchor 2,049 slots old", transfer(kNow + 5, 3), false,
       "Validation error: tx recent_blockhash anchor_slot 7951 stale: current_slot 10000 exceeds lifetime 2048"},
      {"anchor in the future", transfer(kNow + 5, 4), false,
       "Validation error: tx recent_blockhash anchor_slot 10001 is in the future of current_slot 10000"},
      {"anchor only in the database", transfer(kNow + 5, 5), false, "ok"},
      {"unknown anchor", transfer(kNow + 5, 6), false,
       "Validation error: tx recent_blockhash " + hex6 + ".. is not a known canonical block"},
  };
  for (const auto& c : cases) {
    Window w;
    EXPECT_EQ(outcome(validate_recent_blockhash(c.tx, w.context(), c.in_block)), c.expected) << c.name;
  }
}

TEST(ValidateRecentBlockhash, ChainIsAskedBeforeTheDatabase) {
  Window w;
  ASSERT_TRUE(validate_recent_blockhash(transfer(kNow + 5, 1), w.context(), false));
  EXPECT_EQ(w.database_reads, 0);
  ASSERT_TRUE(validate_recent_blockhash(transfer(kNow + 5, 5), w.context(), false));
  EXPECT_EQ(w.database_reads, 1);
  RecentBlockhashContext no_chain = w.context();
  no_chain.chain = nullptr;
  EXPECT_TRUE(validate_recent_blockhash(transfer(kNow + 5, 1), no_chain, false).error().text().find("not a known"));
}

TEST(ValidateRecentBlockhash, StakingGate) {
  const std::string disabled = "staking state is not yet part of the atomic canonical block delta";
  auto staking = [](TransactionType type) {
    Transaction t = transfer(kNow + 5);
    t.transaction_type = type;
    // Fields the type rules of every staking type accept, so only the gate decides.
    t.amount = std::max<std::uint64_t>(1'000'000'000, staking::min_validator_stake());
    t.from = t.to = "79hCw8LwjZL9fwfki5KqBeQtx6vkR95r3McTYxpdTaSd";
    t.fee = 25'000;
    return t;
  };
  struct Case {
    TransactionType type;
    std::optional<std::string> activation;
    bool passes;
  };
  const std::vector<Case> cases = {
      {TransactionType::StakeDelegate, std::nullopt, false},
      {TransactionType::StakeDelegate, " +10000 ", true},
      {TransactionType::StakeDelegate, "10001", false},
      {TransactionType::RegisterValidator, "0", true},
      {TransactionType::StakeDelegate, "soon", false},
      {TransactionType::WithdrawStake, "0", false},
      {TransactionType::StakeUndelegate, "0", false},
      {TransactionType::ValidatorExit, "0", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", c.activation);
    Window w;
    auto r = validate_recent_blockhash(staking(c.type), w.context(), false);
    const std::string name(transaction::to_string(c.type));
    if (c.passes) {
      EXPECT_TRUE(r) << name << " " << outcome(r);
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().to_string(), "Validation error: staking transaction " + name + " is disabled: " + disabled);
    }
  }
}

TEST(ValidateRecentBlockhash, CanonicalLimitsRunFirst) {
  Transaction t = transfer(0);
  t.fee = 4'999;
  Window w;
  EXPECT_EQ(outcome(validate_recent_blockhash(t, w.context(), false)),
            "Validation error: transaction fee 4999 is below deterministic consensus minimum 5000");
  t = transfer(kNow);
  t.amount = 0;
  EXPECT_EQ(outcome(validate_recent_blockhash(t, w.context(), false)),
            "Validation error: Transfer: amount must be greater than zero");
}

TEST(CheckTxCanonicalLimits, Limits) {
  auto base = [] { return transfer(1); };
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"size", [](Transaction& t) { t.signature = std::string(393'216, 'a'); },
       "transaction canonical size 393381 exceeds 393216 bytes"},
      {"account access list", [](Transaction& t) { t.read_set.assign(65, "k"); },
       "transaction account access list has 65 entries, exceeds 64"},
      {"kv access list", [](Transaction& t) { t.kv_access_list.resize(129); },
       "transaction KV access list has 129 entries, exceeds 128"},
      {"compute units", [](Transaction& t) { t.compute_units = 4'000'001; },
       "declared compute_units 4000001 exceeds per-transaction maximum 4000000"},
      {"fee below required", [](Transaction& t) { t.compute_units = 6'000; },
       "transaction fee 5000 is below deterministic consensus minimum 6000"},
  };
  for (const auto& c : cases) {
    Transaction t = base();
    c.edit(t);
    auto r = check_tx_canonical_limits(t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.expected) << c.name;
  }
  EXPECT_TRUE(check_tx_canonical_limits(base()));
}

TEST(CheckTxCanonicalLimits, SizeIsTheCompactRecordLength) {
  Transaction t = transfer(1);
  t.read_set = {"a", "bb"};
  t.write_set = {"ccc"};
  t.kv_access_list = {{"contract", "key", true}};
  t.wasm = "00";
  t.idempotency_key = Hash32{};
  t.signature = "sig";
  EXPECT_EQ(transaction_canonical_size(t), transaction::encode_transaction_record(t)->size());
}

TEST(FindAnchorSlot, NewestMatchFirst) {
  std::vector<Block> chain(3);
  chain[0].hash = "aa";
  chain[0].slot = 1;
  chain[1].hash = "bb";
  chain[1].slot = 2;
  chain[2].hash = "aa";
  chain[2].slot = 3;
  EXPECT_EQ(find_anchor_slot("aa", chain), std::optional<std::uint64_t>(3));
  EXPECT_EQ(find_anchor_slot("AA", chain), std::nullopt);
}

TEST(AdmissionAnchorSlot, LargestOfHintChainAndPublishedHead) {
  ChainHeadSnapshot head;
  EXPECT_EQ(head.read(), std::nullopt);
  EXPECT_EQ(admission_anchor_slot(7, std::nullopt, head), 7u);
  EXPECT_EQ(admission_anchor_slot(7, ChainStateSlots{3, 4, 5, 9}, head), 9u);
  head.publish(ChainHeadSlots{12, 2, 1});
  EXPECT_EQ(admission_anchor_slot(7, ChainStateSlots{3, 4, 5, 9}, head), 12u);
  EXPECT_EQ(admission_anchor_slot(20, std::nullopt, head), 20u);
}

}  // namespace
}  // namespace velta::blockchain
