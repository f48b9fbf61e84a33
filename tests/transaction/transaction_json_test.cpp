#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "transaction/transaction_json.hpp"

namespace velta::transaction {
namespace {

// Required keys in declaration order with simple values; tests replace or drop entries.
using Members = std::vector<std::pair<std::string, std::string>>;

Members required_members() {
  return {{"recent_blockhash", "\"" + std::string(64, 'a') + "\""},
          {"last_valid_slot", "1"},
          {"from", "\"f\""},
          {"to", "\"t\""},
          {"amount", "5"},
          {"compute_units", "2"},
          {"fee", "3"},
          {"signature", "\"s\""},
          {"public_key", "\"p\""},
          {"timestamp", "4"},
          {"tx_hash", "\"h\""},
          {"priority_fee", "0"}};
}

std::string object_of(const Members& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i != 0) out += ",";
    out += "\"" + m[i].first + "\":" + m[i].second;
  }
  return out + "}";
}

std::string with(std::string key, std::string value) {
  auto m = required_members();
  bool found = false;
  for (auto& [k, v] : m) {
    if (k == key) {
      v = value;
      found = true;
    }
  }
  if (!found) m.emplace_back(std::move(key), std::move(value));
  return object_of(m);
}

std::string without(const std::vector<std::string>& keys) {
  Members m;
  for (auto& kv : required_members()) {
    if (std::find(keys.begin(), keys.end(), kv.first) == keys.end()) m.push_back(kv);
  }
  return object_of(m);
}

Transaction json_full_transaction() {
  Transaction tx;
  for (std::size_t i = 0; i < 32; ++i) tx.recent_blockhash[i] = static_cast<std::uint8_t>(i * 7);
  tx.last_valid_slot = ~std::uint64_t{0};
  tx.from = "from\"\\\n\x01 é";
  tx.to = "";
  tx.amount = kU128Max;
  tx.compute_units = 1;
  tx.fee = 2;
  tx.signature = "sig";
  tx.public_key = "pk";
  tx.timestamp = 3;
  tx.tx_hash = "hash";
  tx.processor = "run";
  tx.wasm = "";
  tx.priority_fee = 4;
  tx.idempotency_key = Hash32{};
  (*tx.idempotency_key)[31] = 255;
  tx.transaction_type = TransactionType::EvmContract;
  tx.origin = TxOrigin::Synthetic;
  tx.vote_data = Bytes{0, 255};
  tx.read_set = {"a", ""};
  tx.write_set = {"b"};
  tx.kv_access_list = {{"c", "k", true}, {"", "", false}};
  tx.token_op = Bytes{};
  return tx;
}

std::string written(const Transaction& tx) {
  std::string out;
  write_transaction_json(tx, out);
  return out;
}

TEST(TransactionJson, RoundTripsWithEveryOptionalPresentAndAbsent) {
  Transaction full = json_full_transaction();
  Transaction bare;
  bare.amount = kU128Max;
  for (const Transaction& tx : {full, bare}) {
    std::string text = written(tx);
    auto back = transaction_from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, tx);
  }
  EXPECT_NE(written(full).find("\"amount\":340282366920938463463374607431768211455,"), std::string::npos);
}

TEST(TransactionJson, WritesAllKeysInDeclarationOrder) {
  Transaction tx;
  tx.recent_blockhash[0] = 0xAB;
  EXPECT_EQ(written(tx),
            "{\"recent_blockhash\":\"ab00000000000000000000000000000000000000000000000000000000000000\","
            "\"last_valid_slot\":0,\"from\":\"\",\"to\":\"\",\"amount\":0,\"compute_units\":0,\"fee\":0,"
            "\"signature\":\"\",\"public_key\":\"\",\"timestamp\":0,\"tx_hash\":\"\",\"processor\":null,"
            "\"wasm\":null,\"priority_fee\":0,\"idempotency_key\":null,\"transaction_type\":\"Transfer\","
            "\"origin\":\"Unknown\",\"vote_data\":null,\"read_set\":[],\"write_set\":[],\"kv_access_list\":[],"
            "\"token_op\":null}");
  std::string list;
  write_transactions_json({}, list);
  EXPECT_EQ(list, "[]");
  Transaction two[2];
  list.clear();
  write_transactions_json(two, list);
  EXPECT_EQ(list, "[" + written(two[0]) + "," + written(two[1]) + "]");
}

TEST(TransactionJson, RequiredKeysOnlyGiveDefaults) {
  auto tx = transaction_from_json(object_of(required_members()));
  ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
  EXPECT_EQ(tx->transaction_type, TransactionType::Transfer);
  EXPECT_EQ(tx->origin, TxOrigin::Unknown);
  EXPECT_FALSE(tx->processor || tx->wasm || tx->idempotency_key || tx->vote_data || tx->token_op);
  EXPECT_TRUE(tx->read_set.empty() && tx->write_set.empty() && tx->kv_access_list.empty());
  EXPECT_EQ(tx->recent_blockhash[0], 0xaa);
  EXPECT_EQ(tx->amount, 5u);
}

TEST(TransactionJson, AcceptedVariations) {
  // Upper-case hex, unknown keys with any nested value, case-differing key, whitespace.
  auto a = transaction_from_json(with("recent_blockhash", "\"" + std::string(64, 'A') + "\""));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->recent_blockhash[5], 0xaa);
  EXPECT_NE(written(*a).find(std::string(64, 'a')), std::string::npos);

  auto b = transaction_from_json(" \r\n\t" + with("Fee", "{\"x\":[1,{\"y\":null}],\"z\":\"\\u00e9\"}") + " \n");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->fee, 3u);

  auto c = transaction_from_json(with("transaction_type", "{\"Vote\":null}"));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->transaction_type, TransactionType::Vote);

  auto d = transaction_from_json(with("kv_access_list", "[[\"a\",\"b\",true]]"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->kv_access_list.size(), 1u);
  EXPECT_EQ(d->kv_access_list[0], (KvAccess{"a", "b", true}));
  EXPECT_NE(written(*d).find("\"kv_access_list\":[[\"a\",\"b\",true]]"), std::string::npos);

  auto e = transaction_from_json(with("last_valid_slot", "18446744073709551615"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->last_valid_slot, ~std::uint64_t{0});

  // Keys in another order read to the same record.
  auto m = required_members();
  std::reverse(m.begin(), m.end());
  EXPECT_EQ(*transaction_from_json(object_of(m)), *transaction_from_json(object_of(required_members())));
}

TEST(TransactionJson, ArrayForm) {
  std::string fifteen = "[\"" + std::string(64, '0') +
                        "\",1,\"f\",\"t\",5,2,3,\"s\",\"p\",4,\"h\",null,null,0,null]";
  auto a = transaction_from_json(fifteen);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_FALSE(a->processor.has_value());
  EXPECT_EQ(a->origin, TxOrigin::Unknown);

  Transaction full = json_full_transaction();
  // The writer's values in array form read back the same.
  nlohmann::json obj = nlohmann::json::parse(written([&] {
    Transaction t = full;
    t.amount = 7;
    return t;
  }()));
  std::string arr = "[";
  const char* keys[] = {"recent_blockhash", "last_valid_slot", "from", "to", "amount", "compute_units",
                        "fee", "signature", "public_key", "timestamp", "tx_hash", "processor", "wasm",
                        "priority_fee", "idempotency_key", "transaction_type", "origin", "vote_data",
                        "read_set", "write_set", "kv_access_list", "token_op"};
  for (std::size_t i = 0; i < 22; ++i) arr += (i ? "," : "") + obj[keys[i]].dump();
  arr += "]";
  auto b = transaction_from_json(arr);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->kv_access_list, full.kv_access_list);
  EXPECT_EQ(b->amount, 7u);
}

// "[v,v,...]" with n copies of v.
std::string numbers(std::size_t n, const std::string& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + v;
  return out + "]";
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
  std::size_t column;  // on line 1
};

// 1-based column of the last byte of the first `token` in `input` (where reading stops
// after consuming it).
std::size_t after(const std::string& input, const std::string& token) { return input.find(token) + token.size(); }
// 1-based column of the first byte of `token` (an error raised on seeing it).
std::size_t at(const std::string& input, const std::string& token) { return input.find(token) + 1; }

TEST(TransactionJson, ErrorTable) {
  std::string hash64 = "\"" + std::string(64, '0') + "\"";
  std::string head = "[" + hash64 + ",1,\"f\",\"t\",5,2,3,\"s\",\"p\",4,\"h\",null,null,0";
  std::string arr14 = head + "]";
  std::string arr23 = head + ",null,\"Transfer\",\"Local\",null,[],[],[],null,@]";
  arr23.replace(arr23.find('@'), 1, "1");
  std::string arr22comma = head + ",null,\"Transfer\",\"Local\",null,[],[],[],null,]";
  std::string names =
      "one of `Transfer`, `StakeDelegate`, `StakeUndelegate`, `Vote`, `ContractDeploy`, `ContractCall`, "
      "`RegisterValidator`, `ValidatorExit`, `WithdrawStake`, `TokenOp`, `EvmTransfer`, `EvmContract`";
  std::string hex62 = "\"" + std::string(62, 'a') + "\"";
  std::string hex_zz = "\"" + std::string(62, 'a') + "zz\"";
  std::string hex_split = "\"" + std::string(61, 'a') + "\xc3\xa9" + "a\"";
  std::string two128 = "340282366920938463463374607431768211456";
  std::string two64 = "18446744073709551616";
  std::string nest126 = std::string(126, '[') + std::string(126, ']');
  std::string nest127 = std::string(127, '[') + std::string(127, ']');
  std::string idem33 = numbers(33, "7");
  std::string idem256 = numbers(31, "1");
  idem256.insert(idem256.size() - 1, ",256");

  auto in = [](std::string text) { return text; };
  std::string dup_fee = with("fee", "3,\"fee\":4");
  std::string dup_null = with("processor", "null,\"processor\":null");
  std::vector<ErrorCase> cases = {
      {"empty object", "{}", "missing field `recent_blockhash`", 2},
      {"missing first field", in(without({"recent_blockhash"})), "missing field `recent_blockhash`", 0},
      {"missing priority_fee", in(without({"priority_fee"})), "missing field `priority_fee`", 0},
      {"missing fee and tx_hash", in(without({"fee", "tx_hash"})), "missing field `fee`", 0},
      {"duplicate fee", dup_fee, "duplicate field `fee`", at(dup_fee, "\"fee\":4") + 4},
      {"duplicate after null", dup_null, "duplicate field `processor`", dup_null.rfind("\"processor\":null") + 11},
      {"62 hex digits", with("recent_blockhash", hex62), "hex string must be 64 characters, got 62",
       after(with("recent_blockhash", hex62), hex62)},
      {"non-hex pair", with("recent_blockhash", hex_zz), "invalid hex", after(with("recent_blockhash", hex_zz), hex_zz)},
      {"pair not utf8", with("recent_blockhash", hex_split), "invalid utf8",
       after(with("recent_blockhash", hex_split), hex_split)},
      {"amount 2^128", with("amount", two128), "number out of range", after(with("amount", two128), two128)},
      {"amount -1", with("amount", "-1"), "number out of range", at(with("amount", "-1"), "-1")},
      {"amount 01", with("amount", "01"), "invalid number", after(with("amount", "01"), "01")},
      {"amount string", with("amount", "\"5\""), "invalid number", at(with("amount", "\"5\""), "\"5\"")},
      {"amount fraction", with("amount", "5.0"), "expected `,` or `}`", after(with("amount", "5.0"), "5.")},
      {"u64 2^64", with("last_valid_slot", two64),
       "invalid type: floating point `18446744073709551616.0`, expected u64", after(with("last_valid_slot", two64), two64)},
      {"u64 1.0", with("last_valid_slot", "1.0"), "invalid type: floating point `1.0`, expected u64",
       after(with("last_valid_slot", "1.0"), "1.0")},
      {"u64 -1", with("last_valid_slot", "-1"), "invalid value: integer `-1`, expected u64",
       after(with("last_valid_slot", "-1"), "-1")},
      {"u64 string", with("last_valid_slot", "\"1\""), "invalid type: string \"1\", expected u64",
       after(with("last_valid_slot", "\"1\""), "\"1\"")},
      {"unknown variant", with("transaction_type", "\"transfer\""), "unknown variant `transfer`, expected " + names,
       after(with("transaction_type", "\"transfer\""), "\"transfer\"")},
      {"variant index", with("transaction_type", "0"), "invalid type: integer `0`, expected enum TransactionType",
       after(with("transaction_type", "0"), "\"transaction_type\":0")},
      {"null list", with("read_set", "null"), "invalid type: null, expected a sequence",
       after(with("read_set", "null"), "\"read_set\":null")},
      {"short array", arr14, "invalid length 14, expected struct Transaction with 22 elements", 0},
      {"long array", arr23, "trailing characters", arr23.size() - 1},
      {"trailing comma in array", arr22comma, "trailing comma", 0},
      {"null in position 0", "[null]", "invalid type: null, expected a string", 5},
      {"idempotency 31", with("idempotency_key", numbers(31, "1")),
       "invalid length 31, expected an array of length 32", after(with("idempotency_key", numbers(31, "1")), "1]")},
      {"idempotency 33", with("idempotency_key", idem33), "trailing characters",
       at(with("idempotency_key", idem33), idem33) + 65},
      {"idempotency 256", with("idempotency_key", idem256), "invalid value: integer `256`, expected u8",
       after(with("idempotency_key", idem256), "256")},
      {"kv pair of two", with("kv_access_list", "[[\"a\",\"b\"]]"), "invalid length 2, expected a tuple of size 3",
       after(with("kv_access_list", "[[\"a\",\"b\"]]"), "\"b\"]")},
      {"kv four values", with("kv_access_list", "[[\"a\",\"b\",true,1]]"), "trailing characters",
       after(with("kv_access_list", "[[\"a\",\"b\",true,1]]"), "true,1")},
      {"not a record", "5", "invalid type: integer `5`, expected struct Transaction", 1},
      {"trailing characters", object_of(required_members()) + " x", "trailing characters", 0},
      {"empty input", "", "EOF while parsing a value", 0},
      {"unknown value 128 deep", with("x", nest127), "recursion limit exceeded", at(with("x", nest127), "[") + 126},
  };
  for (auto& c : cases) {
    if (c.column == 0) c.column = c.input.size();
    auto r = transaction_from_json(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message + " at line 1 column " + std::to_string(c.column)) << c.name;
  }

  // 127 levels open at once are accepted: the record's own object plus 126 brackets.
  auto ok = transaction_from_json(with("x", nest126));
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
}

TEST(TransactionJson, PositionsCountLines) {
  auto r = transaction_from_json("{\n  \"x\": 1,\n  \"fee\": 1.5\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid type: floating point `1.5`, expected u64 at line 3 column 12");
}

TEST(TransactionJson, GenericValuePath) {
  auto value = nlohmann::json::parse(object_of(required_members()));
  auto tx = transaction_from_value(value);
  ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
  EXPECT_EQ(*tx, *transaction_from_json(object_of(required_members())));

  // Errors carry no position; amount above 2^64-1 cannot come through a generic value.
  value["amount"] = nlohmann::json::parse("18446744073709551616");
  auto big = transaction_from_value(value);
  ASSERT_FALSE(big.has_value());
  EXPECT_FALSE(big.error().has_position());
  value.erase("amount");
  EXPECT_EQ(transaction_from_value(value).error().to_string(), "missing field `amount`");

  Transaction full = json_full_transaction();
  EXPECT_EQ(transaction_to_value(full).error(), "number out of range");
  full.amount = 99;
  auto v = transaction_to_value(full);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 22u);
  EXPECT_EQ(*transaction_from_value(*v), full);
  // A generic value lists keys in byte order.
  EXPECT_EQ(v->begin().key(), "amount");
}

TEST(TransactionJson, DeepNestingDoesNotCrash) {
  std::string deep(100000, '[');
  // Unknown values are skipped without recursion; the limit stops them.
  for (const std::string& text : {with("x", deep), with("x", repeat("{\"a\":", 100000)),
                                  with("x", "[{\"a\":" + deep)}) {
    auto r = transaction_from_json(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  EXPECT_FALSE(transaction_from_json(deep).has_value());
}

}  // namespace
}  // namespace velta::transaction
