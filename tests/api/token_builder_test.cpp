#include "api/token_builder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"
#include "contract/token_program.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/hex.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kStamp = 1'700'000'000'000;
const std::string kU128MaxText = "340282366920938463463374607431768211455";
const std::string kTwoTo128Text = "340282366920938463463374607431768211456";

TokenBuildBody body_of(std::string op, json params, std::string payer = "payer") {
  TokenBuildBody b;
  b.op = std::move(op);
  b.payer = std::move(payer);
  b.params = std::make_shared<const json>(std::move(params));
  return b;
}

// The reply's transaction, read back through the transaction JSON form.
transaction::Transaction tx_of(const json& reply) {
  return transaction::transaction_from_value(reply.at("unsigned_tx")).value();
}

contract::TokenInstruction instruction_of(const json& reply) {
  return codec::compact_decode<contract::TokenInstruction>(*tx_of(reply).token_op).value();
}

TEST(TokenBuilder, OperationWordIsLowerCasedWithoutTrimming) {
  const json mint_params = {{"mint", "m"}, {"destination", "d"}, {"amount", 1}};
  auto [ok, ok_status] = build_token_operation(body_of("MINT", mint_params), kStamp);
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok["op"], "mint");
  for (const auto& [op, named] : std::vector<std::pair<std::string, std::string>>{
           {"mint ", "mint "}, {"CREATE_TOKEN", "create_token"}, {"ÀCCOUNT", "àccount"}}) {
    auto [reply, status] = build_token_operation(body_of(op, mint_params), kStamp);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply, json({{"error", "unknown op '" + named + "'; expected create|mint|transfer|burn|account_create"}}));
  }
}

TEST(TokenBuilder, AmountRule) {
  const struct {
    json amount;
    std::optional<u128> read;  // nothing: refused as amount 0
  } cases[] = {
      {0, std::nullopt},          {"0", std::nullopt},      {-5, std::nullopt},      {1.5, std::nullopt},
      {"1e3", std::nullopt},      {"+7", u128{7}},          {"007", u128{7}},        {"7 ", std::nullopt},
      {"++7", std::nullopt},      {"+", std::nullopt},      {json(nullptr), std::nullopt},
      {kU128MaxText, kU128Max},   {kTwoTo128Text, std::nullopt},
      {json::parse("18446744073709551616"), std::nullopt},  // beyond 64 bits as a number
      {json::parse("18446744073709551615"), u128{18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount.dump());
    auto [reply, status] =
        build_token_operation(body_of("mint", {{"mint", "m"}, {"destination", "d"}, {"amount", c.amount}}), kStamp);
    if (!c.read) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(reply, json({{"error", "mint requires mint, destination, amount>0"}}));
      continue;
    }
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(std::get<contract::token::MintTo>(instruction_of(reply)).amount, *c.read);
  }
}

TEST(TokenBuilder, ParamsThatAreNoObjectSupplyNothing) {
  const std::pair<const char*, const char*> ops[] = {
      {"create", "create requires name and symbol"},
      {"mint", "mint requires mint, destination, amount>0"},
      {"transfer", "transfer requires source, destination, amount>0"},
      {"burn", "burn requires account, mint, amount>0"},
      {"account_create", "account_create requires mint"},
  };
  for (const json& params : {json(nullptr), json::array({"mint", "m"}), json("text")}) {
    for (const auto& [op, message] : ops) {
      auto [reply, status] = build_token_operation(body_of(op, params), kStamp);
      EXPECT_EQ(status, 400) << op;
      EXPECT_EQ(reply, json({{"error", message}})) << op << " " << params;
    }
  }
  auto [empty_name, status] = build_token_operation(body_of("create", {{"name", ""}, {"symbol", "S"}}), kStamp);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(empty_name["error"], "create requires name and symbol");
}

TEST(TokenBuilder, CreateDecimalsAndSymbolCase) {
  const struct {
    json decimals;
    std::uint8_t used;
  } cases[] = {{json(), 9}, {"9", 9}, {"12", 9}, {-1, 9}, {2.0, 9}, {262, 6}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decimals.dump());
    json params = {{"name", "Coin"}, {"symbol", "abc"}};
    if (!c.decimals.is_null()) params["decimals"] = c.decimals;
    auto [reply, status] = build_token_operation(body_of("create", params), kStamp);
    ASSERT_EQ(status, 200) << reply;
    const auto ix = std::get<contract::token::CreateToken>(instruction_of(reply));
    EXPECT_EQ(ix.decimals, c.used);
    EXPECT_EQ(ix.symbol, "abc");
    EXPECT_EQ(ix.mint_authority, "payer");
    EXPECT_EQ(reply["info"]["predicted_mint_address"], contract::derive_symbol_mint_address("payer", "ABC", c.used));
  }
  auto [lower, s1] = build_token_operation(body_of("create", {{"name", "N"}, {"symbol", "abc"}}), kStamp);
  auto [upper, s2] = build_token_operation(body_of("create", {{"name", "N"}, {"symbol", "ABC"}}), kStamp);
  EXPECT_EQ(lower["info"], upper["info"]);
  // Goldens of the mint and token account derivations.
  EXPECT_EQ(lower["info"]["predicted_mint_address"], "A74zcUARQr7EuzCPxUYYxk64BJP8JkDKCe2H7J7a1CCK");
  EXPECT_EQ(contract::derive_symbol_mint_address("payer", "straße", 9), "MCF5TkbDF5iGvg6vSzb2xgFxFsM1vMvkTWRmSUmQ2rD");
  EXPECT_EQ(contract::derive_symbol_mint_address("payer", "STRASSE", 9), "MCF5TkbDF5iGvg6vSzb2xgFxFsM1vMvkTWRmSUmQ2rD");
  EXPECT_EQ(contract::derive_token_account_address("payer", "mintA"), "BS7KzEoeBPMQkWjPW4qdyTgEMqK2y8FNCR7H6f34hW7w");
}

TEST(TokenBuilder, AccountCreateOwner) {
  auto [absent, s1] = build_token_operation(body_of("account_create", {{"mint", "mintA"}}), kStamp);
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(absent["info"], json({{"predicted_token_account", contract::derive_token_account_address("payer", "mintA")}}));
  EXPECT_EQ(std::get<contract::token::CreateAccount>(instruction_of(absent)).owner, "payer");
  auto [empty, s2] = build_token_operation(body_of("account_create", {{"mint", "mintA"}, {"owner", ""}}), kStamp);
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(empty["info"], json({{"predicted_token_account", contract::derive_token_account_address("", "mintA")}}));
  EXPECT_EQ(std::get<contract::token::CreateAccount>(instruction_of(empty)).owner, "");
  auto [number, s3] = build_token_operation(body_of("account_create", {{"mint", "mintA"}, {"owner", 5}}), kStamp);
  EXPECT_EQ(std::get<contract::token::CreateAccount>(instruction_of(number)).owner, "payer");
}

TEST(TokenBuilder, FeeFloors) {
  const json transfer = {{"source", "s"}, {"destination", "d"}, {"amount", 5}};
  const struct {
    const char* op;
    json params;
    std::optional<std::uint64_t> fee;
    std::uint64_t expected;
  } cases[] = {
      {"transfer", transfer, std::nullopt, 25'470},
      {"transfer", transfer, 0, 25'470},
      {"transfer", transfer, 1'000'000'000, 1'000'000'000},
      // 45 + name + symbol + payer + three absent optional texts: 56 bytes.
      {"create", {{"name", "Coin"}, {"symbol", "CNX"}}, std::nullopt, 10'000'025'000 + 10 * (45 + 4 + 3 + 1 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TokenBuildBody body = body_of(c.op, c.params, "p");
    body.fee = c.fee;
    auto [reply, status] = build_token_operation(std::move(body), kStamp);
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(reply["fee"], c.expected);
    EXPECT_EQ(tx_of(reply).fee, c.expected);
  }
}

TEST(TokenBuilder, RecentBlockhashForms) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    std::optional<std::string> hex;
    bool ok;
  } cases[] = {{std::nullopt, true},         {"0x" + digits, true},         {"0x0x" + digits, true},
               {upper, true},                {digits.substr(0, 62), false}, {digits + "00", false},
               {digits.substr(1), false},    {"0X" + digits, false},        {"", false}};
  const json params = {{"mint", "m"}, {"destination", "d"}, {"amount", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex.value_or("(absent)"));
    TokenBuildBody body = body_of("mint", params);
    body.recent_blockhash_hex = c.hex;
    auto [reply, status] = build_token_operation(std::move(body), kStamp);
    if (!c.ok) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(reply, json({{"error", "recent_blockhash_hex must be 32-byte hex"}}));
      continue;
    }
    ASSERT_EQ(status, 200);
    const Hash32 hash = tx_of(reply).recent_blockhash;
    EXPECT_EQ(util::hex_encode(hash), c.hex ? digits : std::string(64, '0'));
  }
}

TEST(TokenBuilder, GoldenTransfer) {
  TokenBuildBody body = body_of("transfer", {{"source", "s"}, {"destination", "d"}, {"amount", 5}}, "p");
  body.last_valid_slot = 77;
  auto [reply, status] = build_token_operation(std::move(body), kStamp);
  ASSERT_EQ(status, 200) << reply;
  const transaction::Transaction tx = tx_of(reply);
  ASSERT_TRUE(tx.token_op);
  const Bytes ix = *tx.token_op;
  ASSERT_EQ(ix.size(), 47u);
  EXPECT_EQ(ix[0], 3);
  EXPECT_EQ(reply["fee"], 25'470);
  EXPECT_EQ(tx.last_valid_slot, 77u);
  EXPECT_EQ(tx.timestamp, kStamp);
  EXPECT_EQ(tx.compute_units, 200u);
  EXPECT_EQ(tx.read_set, std::vector<std::string>{"p"});
  EXPECT_EQ(tx.write_set, std::vector<std::string>{"p"});
  EXPECT_EQ(tx.signature, "");
  EXPECT_EQ(tx.origin, transaction::TxOrigin::Local);

  const Bytes bytes = util::hex_decode(reply["canonical_bytes_hex"].get<std::string>()).value();
  const std::string tag(bytes.begin(), bytes.begin() + 7);
  EXPECT_EQ(tag, "TX::v2|");
  EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 39), Bytes(32, 0));
  EXPECT_EQ(bytes[39], '|');
  Bytes tail = {9, 1, 47, 0, 0, 0};
  tail.insert(tail.end(), ix.begin(), ix.end());
  tail.insert(tail.end(), {0, 0, 0});
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);
  EXPECT_EQ(bytes, transaction::canonical_signing_message(tx, false));

  EXPECT_EQ(reply["tx_hash"], reply["unsigned_tx"]["tx_hash"]);
  EXPECT_EQ(reply["tx_hash"], transaction::canonical_tx_hash(tx));
  EXPECT_EQ(reply["next_steps"].size(), 3u);
  EXPECT_EQ(reply["info"], json::object());
}

TEST(TokenBuilder, TwoBuildsOfOneBodyDiffer) {
  const json params = {{"mint", "m"}, {"destination", "d"}, {"amount", 1}};
  auto [first, s1] = build_token_operation(body_of("mint", params));
  auto [second, s2] = build_token_operation(body_of("mint", params));
  EXPECT_NE(first["unsigned_tx"]["timestamp"], second["unsigned_tx"]["timestamp"]);
  EXPECT_NE(first["tx_hash"], second["tx_hash"]);
  EXPECT_NE(first["canonical_bytes_hex"], second["canonical_bytes_hex"]);
}

TEST(TokenBuildBody, ReadingRules) {
  const struct {
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"op":"mint","payer":"p","params":null})", nullptr},
      {R"({"op":"mint","payer":"p","params":{},"signature":"x","fee":null})", nullptr},
      {R"(["mint","p",5,"00",7,{"a":1}])", nullptr},
      {R"({"op":"mint","payer":"p"})", "missing field `params`"},
      {R"({"params":1})", "missing field `op`"},
      {R"({"op":"mint","op":"x","payer":"p","params":1})", "duplicate field `op`"},
      {R"({"op":"mint","payer":"p","params":1,"fee":"5"})", "invalid type"},
      {R"({"op":"mint","payer":"p","params":1,"fee":-1})", "invalid value"},
      {R"({"op":"mint","payer":"p","params":1,"fee":1.5})", "invalid type"},
      {R"({"op":"mint","payer":"p","params":1,"last_valid_slot":18446744073709551616})", "invalid type"},
      {R"(["mint","p",5,"00",7])", "invalid length 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = read_token_build_body(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(body) << body.error().to_string();
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().to_string().find(c.error), std::string::npos) << body.error().to_string();
  }
  // Nesting: the body is the first level; a 128th level fails.
  std::string deep = R"({"op":"m","payer":"p","params":)";
  std::string ok = deep + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_token_build_body(ok));
  std::string too_deep = deep + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_token_build_body(too_deep));
}

}  // namespace
}  // namespace velta::api
