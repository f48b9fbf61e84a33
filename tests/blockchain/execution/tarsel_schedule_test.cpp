// Access sets, state keys, transaction preparation and the wavefront split.
#include "blockchain/execution/tarsel_schedule.hpp"

#include <gtest/gtest.h>

#include "tx_fabric/speculation.hpp"

namespace velta::blockchain {
namespace {

using transaction::KvAccess;
using transaction::Transaction;
using transaction::TransactionType;
using Texts = std::vector<std::string>;

Hash32 key(std::string_view account) { return *account_lock_key(account); }

TEST(TxAccessSets, TypeTable) {
  struct Case {
    const char* type;
    std::string from, to;
    std::vector<KvAccess> kv;
    Texts reads, writes;
  };
  const std::vector<KvAccess> kv = {{"C", "k1", false}, {"C", "k2", true}};
  const std::vector<Case> cases = {
      {"Vote", "A", "B", {}, {}, {"A"}},
      {"Transfer", "A", "A", {}, {"A"}, {"A"}},
      {"ContractCall", "A", "C", kv, {"A", "C", "kv:C:k1", "kv:C:k2"}, {"A", "C", "kv:C:k2"}},
      {"ContractDeploy", "A", "", {}, {"A"}, {"A"}},
      {"transfer", "A", "B", {}, {"A", "B"}, {"A", "B"}},
      {"EvmContract", "A", "B", kv, {"A", "B"}, {"A", "B"}},
      {"StakeDelegate", "A", "V", {}, {"A"}, {"A"}},
  };
  for (const auto& c : cases) {
    const AccessSets sets = tx_access_sets(c.type, c.from, c.to, c.kv);
    EXPECT_EQ(sets.reads, c.reads) << c.type;
    EXPECT_EQ(sets.writes, c.writes) << c.type;
  }
  // The fabric's own speculation rule stays as it was: a deploy writes only its sender.
  const auto speculation = tx_fabric::speculation_key_sets("ContractDeploy", "A", "D", {});
  EXPECT_EQ(speculation.writes, Texts{"A"});
  EXPECT_EQ(tx_access_sets("ContractDeploy", "A", "D", {}).writes, (Texts{"A", "D"}));
}

TEST(TxAccessSets, DeclaredSetsWin) {
  const AccessSets sets = transaction_access_sets({"C"}, {}, "Transfer", "A", "B", {});
  EXPECT_EQ(sets.reads, Texts{"C"});
  EXPECT_TRUE(sets.writes.empty());
}

TEST(AccountLockKey, TrimAndCaseRules) {
  const std::string upper = "0xABCDEF0123456789ABCDEF0123456789ABCDEF01";
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ASSERT_EQ(upper.size(), 42u);
  EXPECT_EQ(key(upper), key(lower));
  EXPECT_NE(key("0xAbc"), key("0xabc"));
  EXPECT_EQ(key("  alice \n"), key("alice"));
  EXPECT_FALSE(account_lock_key("   ").has_value());
  EXPECT_NE(key("alice"), kv_access_key("alice", ""));
}

Transaction prep_tx(TransactionType type, std::string from, std::string to) {
  Transaction tx;
  tx.transaction_type = type;
  tx.from = std::move(from);
  tx.to = std::move(to);
  return tx;
}

StateKeySet keys(std::initializer_list<Hash32> list) { return StateKeySet(list); }

TEST(PrepareTransactions, Table) {
  Transaction declared = prep_tx(TransactionType::Transfer, "A", "B");
  declared.read_set = {"C"};
  Transaction duplicate_kv = prep_tx(TransactionType::ContractCall, "A", "K");
  duplicate_kv.read_set = {"A"};  // keeps the derivation out of the way
  duplicate_kv.kv_access_list = {{"K", "x", true}, {"K", "x", false}};
  Transaction blank = prep_tx(TransactionType::Vote, "", "B");
  const Transaction token_a = prep_tx(TransactionType::TokenOp, "A", "");
  const Transaction token_b = prep_tx(TransactionType::TokenOp, "B", "");
  const auto prepared = prepare_transactions({prep_tx(TransactionType::Transfer, "A", "B"),
                                              prep_tx(TransactionType::Vote, " A ", "B"), token_a, token_b, declared,
                                              duplicate_kv, blank});
  ASSERT_EQ(prepared.size(), 7u);
  EXPECT_EQ(prepared[0].read_keys, keys({key("A"), key("B")}));
  EXPECT_EQ(prepared[0].write_keys, keys({key("A"), key("B")}));
  EXPECT_TRUE(prepared[1].read_keys.empty());
  EXPECT_EQ(prepared[1].write_keys, keys({key("A")}));
  EXPECT_TRUE(prepared[2].write_keys.contains(token_state_key()));
  EXPECT_TRUE(prepared[3].write_keys.contains(token_state_key()));
  EXPECT_EQ(prepared[4].read_keys, keys({key("C")}));
  EXPECT_EQ(prepared[4].write_keys, keys({key("A"), key("B")}));  // sender plus the type's extra key
  const Hash32 kx = kv_access_key("K", "x");
  EXPECT_EQ(prepared[5].kv_access.size(), 1u);
  EXPECT_FALSE(prepared[5].kv_access.at(kx));
  EXPECT_TRUE(prepared[5].write_keys.contains(kx));
  EXPECT_TRUE(prepared[5].read_keys.contains(kx));
  EXPECT_TRUE(prepared[6].write_keys.empty());
  EXPECT_TRUE(prepared[6].read_keys.empty());
  for (std::uint32_t i = 0; i < prepared.size(); ++i) {
    EXPECT_EQ(prepared[i].tx_index, i);
    EXPECT_EQ(prepared[i].initial_write_keys, prepared[i].write_keys);
  }
  // Two token operations conflict through the token-state key.
  const auto waves = tarsel_conflict_sets(100, prepare_transactions({token_a, token_b}));
  EXPECT_EQ(waves.size(), 2u);
}

// A prepared record with the given read and write keys.
PreparedTx keyed(std::uint32_t index, std::initializer_list<std::string_view> reads,
                 std::initializer_list<std::string_view> writes) {
  PreparedTx p;
  p.tx_index = index;
  for (auto r : reads) p.read_keys.insert(key(r));
  for (auto w : writes) p.write_keys.insert(key(w));
  return p;
}

// Wavefront layout: the block indices of each wavefront.
std::vector<std::vector<std::uint32_t>> layout(const std::vector<Wavefront>& waves) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < waves.size(); ++i) {
    EXPECT_EQ(waves[i].index, i);
    out.emplace_back();
    for (const auto& tx : waves[i].transactions) out.back().push_back(tx.tx_index);
  }
  return out;
}

using Layout = std::vector<std::vector<std::uint32_t>>;

TEST(TarselConflictSets, EdgeCases) {
  struct Case {
    const char* name;
    std::uint64_t max;
    std::vector<PreparedTx> txs;
    Layout expected;
  };
  std::vector<PreparedTx> disjoint;
  for (std::uint32_t i = 0; i < 10; ++i) disjoint.push_back(keyed(i, {}, {std::to_string(i)}));
  PreparedTx kv_both = keyed(1, {"k"}, {});
  kv_both.kv_access.emplace(key("k"), true);
  std::vector<Case> cases;
  cases.push_back({"empty", 8, {}, {}});
  cases.push_back({"disjoint by four", 4, std::move(disjoint), {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}});
  cases.push_back({"readers share, writer after", 8, {keyed(0, {"k"}, {}), keyed(1, {"k"}, {}), keyed(2, {}, {"k"})},
                   {{0, 1}, {2}}});
  cases.push_back({"reader after writer in 3", 8,
                   {keyed(0, {}, {"a"}), keyed(1, {}, {"a"}), keyed(2, {}, {"a"}), keyed(3, {}, {"a", "k"}),
                    keyed(4, {"k"}, {})},
                   {{0}, {1}, {2}, {3}, {4}}});
  cases.push_back({"full wavefront goes forward", 1, {keyed(0, {}, {"x"}), keyed(1, {}, {"y"}), keyed(2, {}, {"x"})},
                   {{0}, {1}, {2}}});
  cases.push_back({"size 0 as 1", 0, {keyed(0, {}, {"x"}), keyed(1, {}, {"y"})}, {{0}, {1}}});
  cases.push_back({"unkeyed last", 8, {PreparedTx{}, keyed(1, {}, {"x"}), keyed(2, {}, {"y"})}, {{1, 2}, {0}}});
  cases.push_back({"kv write counts as write", 8, {keyed(0, {"k"}, {}), std::move(kv_both)}, {{0}, {1}}});
  // Readers placed earlier never pull a key's mark back: the writer of k comes after the
  // reader of a and k in wavefront 3.
  cases.push_back({"reader marks keep their maximum", 8,
                   {keyed(0, {}, {"a"}), keyed(1, {}, {"a"}), keyed(2, {}, {"a"}), keyed(3, {"a", "k"}, {}),
                    keyed(4, {"k"}, {}), keyed(5, {}, {"k"})},
                   {{0, 4}, {1}, {2}, {3}, {5}}});
  for (auto& c : cases) EXPECT_EQ(layout(tarsel_conflict_sets(c.max, std::move(c.txs))), c.expected) << c.name;
}

TEST(TarselConflictSets, WavefrontKeysAreTheMembersKeys) {
  const auto waves = tarsel_conflict_sets(8, {keyed(0, {"r"}, {"w"})});
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_EQ(waves[0].keys, keys({key("r"), key("w")}));
}

}  // namespace
}  // namespace velta::blockchain
