#include "blockchain/state_root.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "crypto/blake3.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

struct ByteBuilder {
  Bytes b;
  ByteBuilder& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  ByteBuilder& raw(ByteView v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  ByteBuilder& byte(std::uint8_t x) {
    b.push_back(x);
    return *this;
  }
  ByteBuilder& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
    return *this;
  }
  ByteBuilder& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
    return *this;
  }
};

Hash32 delta_hash_of(const StateDelta& d) {
  auto h = encode_state_delta_records(d);
  EXPECT_TRUE(h.has_value());
  return h ? *h : Hash32{};
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

contract::Contract sample_contract(std::string address, std::uint64_t deployed_at) {
  return contract::Contract{std::move(address), "dep", Bytes{0, 'a', 's', 'm'}, "main", deployed_at, 2, true, "x"};
}

TEST(DeltaHash, EmptyDeltaHashesTheTwoZeroCountSections) {
  const Bytes expected = ByteBuilder{}.text("STK1").le(0, 8).text("CTR1").le(0, 8).b;
  EXPECT_EQ(delta_hash_of(StateDelta{}), crypto::blake3(expected));
}

TEST(DeltaHash, ByteLayoutOfAccountsKeysStakingDeploymentsAndDigest) {
  StateDelta d;
  d.accounts["b"] = AccountDelta{7, Bytes{9, 8}};
  d.accounts["a"] = AccountDelta{1, std::nullopt};
  d.kv_updates = {{bytes_of("k2"), bytes_of("v2")}, {bytes_of("k1"), bytes_of("v1")}};
  d.staking_ops = {staking_op::ValidatorExit{"v"}};
  d.contract_deployments = {sample_contract("c", 99)};
  Hash32 digest{};
  digest.fill(0xAB);
  d.staking_digest = digest;

  const Bytes op = ByteBuilder{}.le(4, 4).le(1, 8).text("v").b;
  const Bytes ctr = ByteBuilder{}
                        .le(1, 8).text("c").le(3, 8).text("dep").le(4, 8).raw(Bytes{0, 'a', 's', 'm'})
                        .le(4, 8).text("main").le(2, 4).byte(1).byte(1).le(1, 8).text("x")
                        .b;
  EXPECT_EQ(contract_hash_encoding(d.contract_deployments[0]), ctr);
  const Bytes expected = ByteBuilder{}
                             .text("a").le(1, 16).byte(0)
                             .text("b").le(7, 16).byte(1).le(2, 8).raw(Bytes{9, 8})
                             .text("k1v1k2v2")
                             .text("STK1").le(1, 8).le(op.size(), 8).raw(op)
                             .text("CTR1").le(1, 8).le(ctr.size(), 8).raw(ctr)
                             .text("STK2").raw(digest)
                             .b;
  EXPECT_EQ(delta_hash_of(d), crypto::blake3(expected));
}

TEST(DeltaHash, KeyOrderDoesNotCountButOperationOrderDoes) {
  StateDelta base;
  base.accounts["\xff"] = AccountDelta{1, std::nullopt};
  base.accounts["a"] = AccountDelta{2, std::nullopt};
  base.kv_updates = {{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("2")}};
  base.staking_ops = {staking_op::Delegate{"d", "v", 1}, staking_op::Withdraw{"d", "v"}};
  base.contract_deployments = {sample_contract("c1", 1), sample_contract("c2", 1)};
  base.evm_changes = {evm_change::Destroyed{{1}}, evm_change::Destroyed{{2}}};
  const Hash32 h = delta_hash_of(base);

  struct Case {
    const char* name;
    void (*change)(StateDelta&);
    bool same;
  };
  const Case cases[] = {
      {"accounts inserted in another order",
       [](StateDelta& d) {
         AccountDeltaMap m;
         m["a"] = d.accounts["a"];
         m["\xff"] = d.accounts["\xff"];
         d.accounts = m;
       },
       true},
      {"distinct keys in another order", [](StateDelta& d) { std::swap(d.kv_updates[0], d.kv_updates[1]); }, true},
      {"equal keys in another order",
       [](StateDelta& d) {
         d.kv_updates[1].key = d.kv_updates[0].key;
         std::swap(d.kv_updates[0], d.kv_updates[1]);
       },
       false},
      {"staking operations reordered", [](StateDelta& d) { std::swap(d.staking_ops[0], d.staking_ops[1]); }, false},
      {"deployments reordered",
       [](StateDelta& d) { std::swap(d.contract_deployments[0], d.contract_deployments[1]); }, false},
      {"deployment time changed", [](StateDelta& d) { d.contract_deployments[0].deployed_at = 5; }, true},
      {"EVM changes reordered", [](StateDelta& d) { std::swap(d.evm_changes[0], d.evm_changes[1]); }, false},
  };
  for (const auto& c : cases) {
    StateDelta d = base;
    c.change(d);
    if (std::string_view(c.name) == "equal keys in another order") {
      // Both updates with one key are hashed; compare against the same list unswapped.
      StateDelta unswapped = base;
      unswapped.kv_updates[1].key = unswapped.kv_updates[0].key;
      EXPECT_NE(delta_hash_of(d), delta_hash_of(unswapped)) << c.name;
      continue;
    }
    EXPECT_EQ(delta_hash_of(d) == h, c.same) << c.name;
  }
}

TEST(DeltaHash, AbsentAndEmptyStorageDiffer) {
  StateDelta absent;
  absent.accounts["a"] = AccountDelta{5, std::nullopt};
  StateDelta empty;
  empty.accounts["a"] = AccountDelta{5, Bytes{}};
  EXPECT_NE(delta_hash_of(absent), delta_hash_of(empty));
  const Bytes expected = ByteBuilder{}.text("a").le(5, 16).byte(1).le(0, 8).text("STK1").le(0, 8).text("CTR1").le(0, 8).b;
  EXPECT_EQ(delta_hash_of(empty), crypto::blake3(expected));
}

TEST(DeltaHash, EvmChangesAreHashedBigEndian) {
  evm_change::Account acc;
  acc.address.fill(0x11);
  acc.balance[31] = 5;
  acc.nonce = 0x0102;
  acc.code_hash.fill(0x22);
  acc.code = Bytes{0x60, 0x00};
  evm_change::Storage st;
  st.address.fill(0x33);
  st.slot[31] = 1;
  st.value[0] = 0x80;
  const std::vector<EvmStateChange> changes = {acc, st, evm_change::Destroyed{acc.address}};

  const Bytes expected = ByteBuilder{}
                             .text("VELTA_EVM_DELTA_V1")
                             .byte(0).raw(acc.address).raw(acc.balance).be(0x0102, 8).raw(acc.code_hash)
                             .be(2, 4).raw(*acc.code)
                             .byte(1).raw(st.address).raw(st.slot).raw(st.value)
                             .byte(2).raw(acc.address)
                             .b;
  EXPECT_EQ(compute_evm_delta_hash(changes), crypto::blake3(expected));

  StateDelta d;
  d.evm_changes = changes;
  const Bytes delta = ByteBuilder{}.text("STK1").le(0, 8).text("CTR1").le(0, 8).text("EVM1").raw(crypto::blake3(expected)).b;
  EXPECT_EQ(delta_hash_of(d), crypto::blake3(delta));
}

TEST(DeltaHash, AbsentAndEmptyEvmCodeHashAlikeButPayloadsDiffer) {
  evm_change::Account absent;
  evm_change::Account empty;
  empty.code = Bytes{};
  EXPECT_EQ(compute_evm_delta_hash({absent}), compute_evm_delta_hash({empty}));
  StateDelta a, b;
  a.evm_changes = {absent};
  b.evm_changes = {empty};
  EXPECT_NE(*compute_payload_hash(build_state_delta_payload(a)), *compute_payload_hash(build_state_delta_payload(b)));
}

TEST(StateDeltaRecord, PayloadIsSortedAndRecordIs162BytesLongerThanItsParts) {
  StateDelta d;
  d.accounts["z"] = AccountDelta{1, std::nullopt};
  d.accounts["m"] = AccountDelta{2, Bytes{1}};
  d.kv_updates = {{bytes_of("k2"), bytes_of("x")}, {bytes_of("k1"), bytes_of("y")}, {bytes_of("k1"), bytes_of("z")}};
  d.staking_ops = {staking_op::RegisterValidator{"v", 3, 50}};
  d.contract_deployments = {sample_contract("c", 4)};
  d.evm_changes = {evm_change::Destroyed{}};
  const StateDeltaPayload p = build_state_delta_payload(d);
  ASSERT_EQ(p.accounts.size(), 2u);
  EXPECT_EQ(p.accounts[0].account, "m");
  ASSERT_EQ(p.kv_updates.size(), 3u);
  EXPECT_EQ(p.kv_updates[0].value, bytes_of("y"));
  EXPECT_EQ(p.kv_updates[1].value, bytes_of("z"));
  EXPECT_EQ(p.kv_updates[2].value, bytes_of("x"));

  const Bytes payload = *codec::compact_encode(p);
  EXPECT_EQ(*compute_payload_hash(p), crypto::blake3(payload));

  StateDeltaRecord r;
  r.block_index = 3;
  r.slot = 9;
  r.block_hash = "blockhash";
  r.previous_hash = "prev";
  r.payload = p;
  const Bytes enc = *serialize_state_delta(r);
  EXPECT_EQ(enc.size(), payload.size() + 9 + 4 + 162);
  EXPECT_EQ(enc[0], 1);  // version, little-endian u16
  EXPECT_EQ(*codec::compact_decode<StateDeltaRecord>(enc), r);
}

TEST(ApplyResultTxRoot, ZeroOneTwoAndThreeTransactions) {
  Hash32 a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  auto node = [](const Hash32& l, const Hash32& r) {
    crypto::Blake3Hasher h;
    h.update(l).update(r);
    return h.finalize();
  };
  EXPECT_EQ(apply_result_tx_root({}), std::string(64, '0'));
  EXPECT_EQ(apply_result_tx_root({a}), util::hex_encode(a));
  const Hash32 la = crypto::blake3(a), lb = crypto::blake3(b), lc = crypto::blake3(c);
  EXPECT_EQ(apply_result_tx_root({a, b}), util::hex_encode(node(la, lb)));
  EXPECT_EQ(apply_result_tx_root({a, b, c}), util::hex_encode(node(node(la, lb), node(lc, lc))));
}

TEST(StakingUndo, InversesInReverseOrder) {
  const std::vector<StakingOp> ops = {staking_op::RegisterValidator{"v", 5, 300}, staking_op::Delegate{"d", "v", 7}};
  const std::vector<StakingOp> expected = {staking_op::Undelegate{"d", "v", 7},
                                           staking_op::UnregisterValidator{"v", 5}};
  EXPECT_EQ(build_staking_undo(ops), expected);

  const std::vector<StakingOp> rest = {staking_op::Undelegate{"d", "v", 2}, staking_op::UnregisterValidator{"v", 4},
                                       staking_op::ValidatorExit{"v"}, staking_op::Withdraw{"d", "v"}};
  const std::vector<StakingOp> rest_inverse = {
      staking_op::Delegate{"d", "v", 0}, staking_op::RegisterValidator{"v", 0, 1000},
      staking_op::RegisterValidator{"v", 4, 1000}, staking_op::Delegate{"d", "v", 2}};
  EXPECT_EQ(build_staking_undo(rest), rest_inverse);
}

struct VerifyFixture : ::testing::Test {
  Block block;
  BlockApplyResult result;
  void SetUp() override {
    block.index = 4;
    block.slot = 40;
    block.hash = "hash4";
    block.previous_hash = "hash3";
    result.accounts["zed"] = AccountDelta{3, std::nullopt};
    result.accounts["abe"] = AccountDelta{4, Bytes{1, 2}};
    result.kv_updates = {{bytes_of("k"), bytes_of("v")}};
    result.parent_state_root.fill(0x5A);
    result.delta_hash = *encode_state_delta_records(result.accounts, result.kv_updates, {}, {}, {}, std::nullopt);
    result.state_root = util::hex_encode(chain_state_root(result.parent_state_root, result.delta_hash));
  }
};

TEST_F(VerifyFixture, RecordCarriesSortedAccountsAndTheFourHashes) {
  auto rec = verify_apply_result_state_root(block, result);
  ASSERT_TRUE(rec.has_value()) << rec.error();
  EXPECT_EQ(rec->version, 1);
  EXPECT_EQ(rec->block_index, 4u);
  EXPECT_EQ(rec->slot, 40u);
  EXPECT_EQ(rec->block_hash, "hash4");
  EXPECT_EQ(rec->previous_hash, "hash3");
  ASSERT_EQ(rec->payload.accounts.size(), 2u);
  EXPECT_EQ(rec->payload.accounts[0].account, "abe");
  EXPECT_EQ(rec->delta_hash, result.delta_hash);
  EXPECT_EQ(util::hex_encode(rec->state_root), result.state_root);
}

TEST_F(VerifyFixture, RefusalsAndAcceptedForms) {
  struct Case {
    const char* name;
    void (*change)(BlockApplyResult&);
    const char* error;  // nullptr: verifies
  };
  const Case cases[] = {
      {"upper-case root", [](BlockApplyResult& r) { for (auto& ch : r.state_root) ch = std::toupper(ch); }, nullptr},
      {"62 characters", [](BlockApplyResult& r) { r.state_root.resize(62); },
       "invalid state root length 31; expected 32"},
      {"66 characters", [](BlockApplyResult& r) { r.state_root += "00"; }, "invalid state root length 33; expected 32"},
      {"another parent recorded", [](BlockApplyResult& r) { r.parent_state_root.fill(0); },
       "BlockApplyResult does not derive the declared state root"},
      {"delta changed", [](BlockApplyResult& r) { r.accounts["zed"].balance = 9; },
       "BlockApplyResult delta hash is not reproducible"},
  };
  for (const auto& c : cases) {
    BlockApplyResult r = result;
    c.change(r);
    auto rec = verify_apply_result_state_root(block, r);
    if (c.error == nullptr) {
      EXPECT_TRUE(rec.has_value()) << c.name;
    } else {
      ASSERT_FALSE(rec.has_value()) << c.name;
      EXPECT_EQ(rec.error(), c.error) << c.name;
    }
  }
  BlockApplyResult bad = result;
  bad.state_root[5] = 'g';
  auto rec = verify_apply_result_state_root(block, bad);
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().rfind("invalid state root hex: ", 0), 0u) << rec.error();
}

TEST(StateRootHardReject, WarnsForEveryValueButTheTrueWords) {
  EXPECT_FALSE(state_root_hard_reject_warns(std::nullopt));
  for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_FALSE(state_root_hard_reject_warns(on)) << on;
  for (const char* off : {"0", "false", "off", "True", ""}) EXPECT_TRUE(state_root_hard_reject_warns(off)) << off;
  EXPECT_TRUE(state_root_hard_reject_notice());
}

}  // namespace
}  // namespace velta::blockchain
