// The JSON form of a transaction that sendTransaction reads: its rules checked on the reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transaction/transaction_json.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json rpc_twelve_keys() {
  return json{{"recent_blockhash", std::string(64, 'a')},
              {"last_valid_slot", 1},
              {"from", "f"},
              {"to", "t"},
              {"amount", 2},
              {"compute_units", 3},
              {"fee", 4},
              {"signature", "s"},
              {"public_key", "p"},
              {"timestamp", 5},
              {"tx_hash", "h"},
              {"priority_fee", 6}};
}

json rpc_array_of(std::size_t n) {
  json a = json::array({std::string(64, 'a'), 1, "f", "t", 2, 3, 4, "s", "p", 5, "h", nullptr, nullptr, 6, nullptr});
  while (a.size() > n) a.erase(a.size() - 1);
  return a;
}

TEST(RpcTransactionJson, FormAsTheReaderApplies) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: decodes; else a text the refusal contains
  };
  auto with = [](json patch) {
    json v = rpc_twelve_keys();
    v.update(patch);
    return v;
  };
  json without_fee = rpc_twelve_keys();
  without_fee.erase("fee");
  const Case cases[] = {
      {"twelve keys", rpc_twelve_keys(), ""},
      {"lower-case variant", with({{"transaction_type", "transfer"}}), "unknown variant `transfer`"},
      {"variant as a one-key map", with({{"transaction_type", {{"Vote", nullptr}}}}), ""},
      {"0x prefixed hash", with({{"recent_blockhash", "0x" + std::string(64, 'a')}}),
       "hex string must be 64 characters, got 66"},
      {"upper-case hash", with({{"recent_blockhash", std::string(64, 'F')}}), ""},
      {"unknown key", with({{"memo", json::array({1, 2})}}), ""},
      {"fractional fee", with({{"fee", 10.0}}), "invalid type"},
      {"negative fee", with({{"fee", -1}}), "invalid value"},
      {"null read_set", with({{"read_set", nullptr}}), "invalid type"},
      {"null idempotency key", with({{"idempotency_key", nullptr}}), ""},
      {"zero idempotency key", with({{"idempotency_key", json(std::vector<int>(32, 0))}}), ""},
      {"missing fee", without_fee, "missing field `fee`"},
      {"15 elements", rpc_array_of(15), ""},
      {"14 elements", rpc_array_of(14), "invalid length 14"},
      // The shared record reader names the struct without its element count here.
      {"top-level string", json("tx"), "invalid type: string \"tx\", expected struct Transaction"},
  };
  for (const auto& c : cases) {
    auto tx = transaction::transaction_from_json(c.value.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(tx.has_value()) << c.name << ": " << (tx ? "" : tx.error().message);
    } else {
      ASSERT_FALSE(tx.has_value()) << c.name;
      EXPECT_NE(tx.error().message.find(c.error), std::string::npos) << c.name << ": " << tx.error().message;
    }
  }

  auto plain = transaction::transaction_from_json(rpc_twelve_keys().dump());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->transaction_type, transaction::TransactionType::Transfer);
  EXPECT_EQ(plain->origin, transaction::TxOrigin::Unknown);
  EXPECT_FALSE(plain->processor || plain->wasm || plain->idempotency_key || plain->vote_data || plain->token_op);
  EXPECT_TRUE(plain->read_set.empty() && plain->write_set.empty() && plain->kv_access_list.empty());
  auto vote = transaction::transaction_from_json(with({{"transaction_type", {{"Vote", nullptr}}}}).dump());
  EXPECT_EQ(vote->transaction_type, transaction::TransactionType::Vote);
  auto zeros = transaction::transaction_from_json(with({{"idempotency_key", json(std::vector<int>(32, 0))}}).dump());
  EXPECT_EQ(zeros->idempotency_key, Hash32{});
}

}  // namespace
}  // namespace velta::api
