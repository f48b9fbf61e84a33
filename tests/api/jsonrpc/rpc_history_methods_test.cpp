#include <gtest/gtest.h>

#include <atomic>

#include "api/jsonrpc/rpc_read_methods.hpp"
#include "crypto/ed25519.hpp"
#include "rpc_support.hpp"
#include "staking/stake_records.hpp"
#include "staking/validator_info.hpp"
#include "staking/validator_records.hpp"
#include "storage/keys.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json history_reply(std::shared_ptr<const RpcContext> ctx, const std::string& method, const std::string& params) {
  std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}}.dump();
  body.insert(body.size() - 1, R"(,"params":)" + params);
  json reply = test::rpc_json(std::move(ctx), body);
  return reply.contains("error") ? reply["error"] : reply["result"];
}

json history_error(std::int64_t code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

void history_put(storage::Store& db, std::string_view family, const std::string& key, const Bytes& value) {
  ASSERT_TRUE(db.put(db.cf(family), storage::as_bytes(key), value));
}

Bytes history_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct HistoryStakeKey {
  crypto::Ed25519KeyPair pair = crypto::ed25519_generate();
  std::string text = util::base58_encode(ByteView(pair.public_key.data(), 32));
};

Bytes history_u64_le(std::uint64_t v, std::size_t width = 8) {
  Bytes out(width, 0);
  for (std::size_t i = 0; i < 8 && i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

TEST(RpcStakeAccount, RecordsAndFallbacks) {
  test::QueryStores stores;
  test::RpcWorld w;
  w.world.database = stores.database;
  storage::Store& db = stores.database->db();
  HistoryStakeKey v, raw_only, meta_no_total, wide_total, nothing, d1, d2, d3;

  staking::ValidatorMeta meta;
  meta.commission_bps = 500;
  meta.registration_epoch = 3;
  meta.active = true;
  history_put(db, storage::STAKE_CF, "validator_meta:" + v.text, *codec::compact_encode(meta));
  history_put(db, storage::STAKE_CF, "val_total:" + v.text, history_u64_le(1500));
  auto delegate = [&](const HistoryStakeKey& from, const std::string& to, std::uint64_t active, std::uint64_t pending) {
    staking::DelegationRecord r;
    std::copy(from.pair.public_key.begin(), from.pair.public_key.end(), r.delegator.begin());
    std::copy(v.pair.public_key.begin(), v.pair.public_key.end(), r.validator.begin());
    r.active_amount = active;
    r.pending_activation = pending;
    r.pending_deactivation = 1;
    history_put(db, storage::STAKE_CF, "deleg:" + from.text + ":" + to, staking::encode_delegation_record(r));
  };
  delegate(d1, v.text, 1000, 0);
  delegate(d2, v.text, 0, 0);
  delegate(d3, "x" + v.text, 9, 9);  // a validator text that merely ends with v's
  history_put(db, storage::STAKE_CF, "deleg:broken:" + v.text, Bytes{1, 2, 3});

  history_put(db, storage::VALIDATORS_CF, std::string(raw_only.pair.public_key.begin(), raw_only.pair.public_key.end()),
           *codec::compact_encode(staking::ValidatorInfo(raw_only.pair.public_key, 77)));
  history_put(db, storage::STAKE_CF, "val_total:" + raw_only.text, history_u64_le(77));
  history_put(db, storage::VALIDATORS_CF, meta_no_total.text, *codec::compact_encode(meta));
  history_put(db, storage::STAKE_CF, "validator_meta:" + wide_total.text, *codec::compact_encode(meta));
  history_put(db, storage::STAKE_CF, "val_total:" + wide_total.text, history_u64_le(1500, 16));
  const auto ctx = w.context();

  const json rows = history_reply(ctx, "getStakeAccount", json::array({v.text}).dump());
  std::vector<std::pair<std::string, json>> expected_rows{
      {d1.text, json{{"active_amount", 1000}, {"delegator", d1.text}, {"pending_activation", 0}, {"pending_deactivation", 1}}},
      {d2.text, json{{"active_amount", 0}, {"delegator", d2.text}, {"pending_activation", 0}, {"pending_deactivation", 1}}}};
  std::sort(expected_rows.begin(), expected_rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(rows, (json{{"commission_bps", 500}, {"delegations", {expected_rows[0].second, expected_rows[1].second}},
                        {"is_active", true}, {"registered_epoch", 3}, {"total_active_stake", 1500}, {"validator", v.text}}));

  struct Case {
    const HistoryStakeKey* key;
    std::uint64_t commission;
    bool active;
    std::uint64_t epoch;
    std::uint64_t total;
  };
  const Case cases[] = {{&raw_only, 1000, true, 0, 77},
                        {&meta_no_total, 500, false, 3, 0},
                        {&wide_total, 500, false, 3, 0},
                        {&nothing, 0, false, 0, 0}};
  for (const auto& c : cases) {
    const json r = history_reply(ctx, "getStakeAccount", json::array({c.key->text, json::object()}).dump());
    EXPECT_EQ(r, (json{{"commission_bps", c.commission}, {"delegations", json::array()}, {"is_active", c.active},
                       {"registered_epoch", c.epoch}, {"total_active_stake", c.total}, {"validator", c.key->text}}))
        << c.key->text;
  }
  for (const char* bad : {R"({"v":1})", "[]", "[123]"}) {
    EXPECT_EQ(history_reply(ctx, "getStakeAccount", bad), history_error(-32602, "Expected [validator_pubkey]"));
  }
  EXPECT_EQ(history_reply(ctx, "getStakeAccount", json::array({util::base58_encode(Bytes(31, 5))}).dump()),
            history_error(-32603, "Pubkey must be 32 bytes, got 31"));
  // Without a database every record is absent.
  test::RpcWorld bare;
  EXPECT_EQ(history_reply(bare.context(), "getStakeAccount", json::array({v.text}).dump())["commission_bps"], 0);
}

transaction::Transaction history_tx(const std::string& signature, std::uint64_t last_valid_slot) {
  transaction::Transaction tx;
  tx.from = "X";
  tx.to = "Y";
  tx.signature = signature;
  tx.last_valid_slot = last_valid_slot;
  tx.tx_hash = "th-" + signature;
  return tx;
}

std::vector<std::string> history_listed(const json& list) {
  std::vector<std::string> out;
  for (const json& e : list) out.push_back(e["signature"]);
  return out;
}

// Signatures "s0000" .. of the address, newer with a higher number.
std::vector<std::string> history_newest(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i > from - count; --i) out.push_back(fmt::format("s{:04}", i));
  return out;
}

TEST(RpcAddressHistory, LimitsPagingAndBounds) {
  test::QueryStores stores;
  test::RpcWorld w;
  w.world.database = stores.database;
  storage::Store& db = stores.database->db();
  constexpr int kRows = 1005;
  storage::WriteBatch batch;
  for (int i = 0; i < kRows; ++i) {
    const std::string sig = fmt::format("s{:04}", i);
    batch.put(db.cf(storage::CONFIRMED_TX_CF), storage::as_bytes("key-" + sig), *codec::compact_encode(history_tx(sig, 150)));
    batch.put(db.cf(storage::TRANSACTION_INDEX_CF), storage::as_bytes(fmt::format("addr_X_{}", i)),
              storage::as_bytes("key-" + sig));
  }
  batch.put(db.cf(storage::TRANSACTION_INDEX_CF), storage::as_bytes(std::string("X_1004")),
            storage::as_bytes(std::string("key-s1004")));  // the history_newest, under the second prefix too
  ASSERT_TRUE(db.write(batch));
  const auto ctx = w.context();

  const json first = history_reply(ctx, "getSignaturesForAddress", R"(["X"])");
  EXPECT_EQ(history_listed(first), history_newest(1004, 20));
  EXPECT_EQ(first[0], json::parse(R"({"blockTime":null,"confirmationStatus":"finalized","err":null,"memo":null,)"
                                  R"("signature":"s1004","slot":50})"));
  struct Case {
    const char* options;
    std::size_t count;
  };
  const Case cases[] = {{R"({"limit":5000})", 1000}, {R"({"limit":-3})", 20}, {R"({"limit":2.5})", 20},
                        {R"({"limit":"7"})", 20},    {R"({"limit":0})", 1},  {R"({"limit":3})", 3},
                        {"7", 20},                   {"null", 20}};
  for (const auto& c : cases) {
    const json list = history_reply(ctx, "getSignaturesForAddress", std::string(R"(["X",)") + c.options + "]");
    EXPECT_EQ(list.size(), c.count) << c.options;
  }
  const json page2 = history_reply(ctx, "getSignaturesForAddress", R"(["X",{"before":"s0985"}])");
  EXPECT_EQ(history_listed(page2), history_newest(984, 20));
  EXPECT_EQ(history_reply(ctx, "getSignaturesForAddress", R"(["X",{"before":"elsewhere"}])"), json::array());
  EXPECT_EQ(history_reply(ctx, "getSignaturesForAddress", R"(["X",{"until":"s1004"}])"), json::array());
  EXPECT_EQ(history_listed(history_reply(ctx, "getSignaturesForAddress", R"(["X",{"until":"s1001"}])")), history_newest(1004, 3));
  EXPECT_EQ(history_reply(ctx, "getSignaturesForAddress", R"(["nobody"])"), json::array());
  for (const char* bad : {"[]", "[5]", R"({"address":"X"})"}) {
    EXPECT_EQ(history_reply(ctx, "getSignaturesForAddress", bad), history_error(-32602, "Expected [address] params"));
  }
}

TEST(RpcTransactionLogs, CandidateKeys) {
  test::QueryStores stores;
  test::RpcWorld w;
  w.world.database = stores.database;
  storage::Store& db = stores.database->db();
  // Distinct last valid slots give distinct canonical hashes (the signature is not hashed).
  const transaction::Transaction by_hash = history_tx("sig-H", 1);
  const transaction::Transaction bad_first = history_tx("sig-B", 2);
  const transaction::Transaction quiet = history_tx("sig-Q", 3);
  for (const auto& tx : {by_hash, bad_first, quiet}) w.confirmed[tx.signature] = tx;
  history_put(db, storage::TRANSACTION_LOGS_CF, "sig:direct", history_bytes(R"(["log a"])"));
  history_put(db, storage::TRANSACTION_LOGS_CF, "sig:th-sig-H", history_bytes(R"({"lines":2})"));
  history_put(db, storage::TRANSACTION_LOGS_CF, "sig:sig-B", history_bytes("{not json"));
  history_put(db, storage::TRANSACTION_LOGS_CF, "sig:" + transaction::canonical_tx_hash(bad_first), history_bytes("[1]"));
  auto ctx = w.context();
  auto counted = std::make_shared<std::atomic<int>>(0);
  ctx->find_confirmed = [&w, counted](const std::string& s) -> std::optional<transaction::Transaction> {
    ++*counted;
    auto it = w.confirmed.find(s);
    if (it == w.confirmed.end()) return std::nullopt;
    return it->second;
  };

  EXPECT_EQ(history_reply(ctx, "getTransactionLogs", R"(["direct"])"),
            json::parse(R"({"logs":["log a"],"signature":"direct"})"));
  EXPECT_EQ(counted->load(), 0);
  EXPECT_EQ(history_reply(ctx, "getTransactionLogs", R"(["sig-H", 1])"),
            json::parse(R"({"logs":{"lines":2},"signature":"sig-H"})"));
  EXPECT_EQ(history_reply(ctx, "getTransactionLogs", R"(["sig-B"])"), json::parse(R"({"logs":[1],"signature":"sig-B"})"));
  EXPECT_EQ(history_reply(ctx, "getTransactionLogs", R"(["sig-Q"])"),
            json::parse(R"({"logs":[],"note":"Transaction found but no logs were emitted","signature":"sig-Q"})"));
  EXPECT_EQ(history_reply(ctx, "getTransactionLogs", R"(["nope"])"),
            history_error(-32602, "Transaction not found: nope"));
  for (const char* bad : {"[]", "[5]", R"({"s":"x"})"}) {
    EXPECT_EQ(history_reply(ctx, "getTransactionLogs", bad), history_error(-32602, "Expected [signature]"));
  }
}

}  // namespace
}  // namespace velta::api
