// The Ethereum endpoint's request shapes and the dispatcher's methods over a fake chain.
#include "api/eth_rpc/eth_endpoint.hpp"

#include <gtest/gtest.h>

#include "eth_support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::api::eth {
namespace {

using test::EthWorld;
using test::json;

std::string chain_id_request(const json& id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "eth_chainId"}}.dump();
}

TEST(EthEndpoint, BodyAndBatchShapes) {
  EthWorld w;
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  std::string batch101 = "[";
  for (int i = 0; i < 101; ++i) batch101 += (i ? "," : "") + chain_id_request(i);
  batch101 += "]";
  const Case cases[] = {
      {"empty batch", "[]", "[]"},
      {"empty object", "{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: "}})"},
      {"valid member and a number", "[" + chain_id_request(1) + ",5]",
       R"([{"jsonrpc":"2.0","id":1,"result":"0x1e6d"},{"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: "}}])"},
      {"string id", chain_id_request("a"), R"({"jsonrpc":"2.0","id":"a","result":"0x1e6d"})"},
      {"object id", chain_id_request(json{{"k", json::array({1, "x"})}}),
       R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":"0x1e6d"})"},
      {"no jsonrpc member", R"({"id":2,"method":"eth_chainId"})", R"({"jsonrpc":"2.0","id":2,"result":"0x1e6d"})"},
      {"version 1.0", R"({"jsonrpc":"1.0","id":2,"method":"net_version"})", R"({"jsonrpc":"2.0","id":2,"result":"7789"})"},
      {"params as an object", R"({"id":3,"method":"eth_getBlockByNumber","params":{"0":"earliest"}})", ""},
      {"101 members", batch101,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch too large: max 100 requests"}})"},
      {"name in another case", R"({"id":4,"method":"ETH_CHAINID"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: ETH_CHAINID"}})"},
  };
  for (const auto& c : cases) {
    const http::Response r = api::test::run(handle_eth_rpc_http(c.body, w.context()));
    EXPECT_EQ(r.status, 200) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    } else {
      // Parameters that are not an array are no parameters: the current block.
      EXPECT_EQ(json::parse(r.body)["result"]["number"], "0x5") << c.name;
    }
  }
  const json parse_error = w.http_json("{");
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
  EXPECT_TRUE(parse_error["error"]["message"].get<std::string>().starts_with("Parse error: "));
  // A batch of 100 is served.
  std::string batch100 = "[";
  for (int i = 0; i < 100; ++i) batch100 += (i ? "," : "") + chain_id_request(i);
  const json hundred = w.http_json(batch100 + "]");
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred[99]["id"], 99);
}

TEST(EthDispatcher, ConstantsBlocksAndFees) {
  EthWorld w;
  const std::string hash5 = block_hash_text(5);
  std::string upper5 = "0x" + std::string(hash5.begin() + 2, hash5.end());
  for (char& c : upper5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper5[1] = 'x';
  struct Case {
    const char* name;
    const char* method;
    json params;
    std::string result;  // the result's JSON text, or a block's number
  };
  const Case cases[] = {
      {"chain id", "eth_chainId", json::array(), R"("0x1e6d")"},
      {"net version", "net_version", json::array(), R"("7789")"},
      {"client", "web3_clientVersion", json::array(), R"("velta-evm/0.1.0")"},
      {"bridge address", "velta_nativeBridgeAddress", json::array(),
       R"("0x0000000000000000000000000000000077890001")"},
      {"block number", "eth_blockNumber", json::array(), R"("0x5")"},
      {"fee history", "eth_feeHistory", json::array({"0x10", "latest", json::array({25})}),
       R"({"baseFeePerGas":["0x3b9aca00","0x3b9aca00"],"gasUsedRatio":[0.0],"oldestBlock":"0x5","reward":[["0x0"]]})"},
      {"earliest", "eth_getBlockByNumber", json::array({"earliest", true}), "0x0"},
      {"above the height", "eth_getBlockByNumber", json::array({"0x10"}), "null"},
      {"bad hex", "eth_getBlockByNumber", json::array({"0xzz"}), "0x5"},
      {"pending", "eth_getBlockByNumber", json::array({"pending"}), "0x5"},
      {"a JSON number", "eth_getBlockByNumber", json::array({3}), "0x5"},
      {"capital X", "eth_getBlockByNumber", json::array({"0X10"}), "0x5"},
      {"number 3", "eth_getBlockByNumber", json::array({"0x3"}), "0x3"},
      {"hash in lower case", "eth_getBlockByHash", json::array({hash5}), "0x5"},
      {"hash in upper case", "eth_getBlockByHash", json::array({upper5}), "0x5"},
      {"short hash", "eth_getBlockByHash", json::array({"0x5"}), "null"},
      {"hash without 0x", "eth_getBlockByHash", json::array({hash5.substr(2)}), "null"},
      {"hash above the height", "eth_getBlockByHash", json::array({block_hash_text(6)}), "null"},
  };
  for (const auto& c : cases) {
    const json reply = w.call(c.method, c.params);
    ASSERT_TRUE(reply.contains("result")) << c.name << reply.dump();
    const json& r = reply["result"];
    EXPECT_EQ(r.is_object() && r.contains("number") ? r["number"].get<std::string>() : r.dump(), c.result) << c.name;
  }
  const json block0 = w.call("eth_getBlockByNumber", json::array({"earliest"}))["result"];
  EXPECT_EQ(block0["hash"], block_hash_text(0));
  EXPECT_EQ(block0["parentHash"], block_hash_text(0));
  const json block255 = evm_block_json(255, 0);
  EXPECT_TRUE(block255["hash"].get<std::string>().ends_with(std::string(60, '0') + "00ff"));
  EXPECT_TRUE(block255["parentHash"].get<std::string>().ends_with("fe"));
}

TEST(EthDispatcher, AccountReadsWithTheFullEvmOffAndOn) {
  EthWorld w;
  const std::string lower = "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359";
  const std::string checksummed = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
  w.native_balances["native-acc"] = 3;
  {
    test_support::ScopedEnv env("VELTA_EVM_FULL", std::nullopt);
    EXPECT_EQ(w.call("eth_getBalance", json::array({"native-acc", "latest"}))["result"], "0xb2d05e00");
    w.native_balances[lower] = 1;
    EXPECT_EQ(w.call("eth_getBalance", json::array({checksummed}))["result"], "0x3b9aca00");
    EXPECT_EQ(w.call("eth_getCode", json::array({lower}))["result"], "0x");
    EXPECT_EQ(w.call("eth_getStorageAt", json::array({lower}))["result"], "0x" + std::string(64, '0'));
    EXPECT_EQ(w.call("eth_call", json::array({json{{"to", lower}}}))["result"], "0x");
    EXPECT_EQ(w.call("eth_estimateGas", json::array({json::object()}))["result"], "0x5208");
  }
  test_support::ScopedEnv env("VELTA_EVM_FULL", "1");
  w.fund(lower, test::wei(7'000'000'000ULL), 4);
  blockchain::evm_change::Storage slot0;
  slot0.address = *parse_evm_address(lower);
  slot0.value = evm::Word(0x2a).to_be32();
  storage::WriteBatch batch;
  storage::write_evm_changes(w.db(), batch, {slot0});
  ASSERT_TRUE(w.db().write(batch));
  for (const std::string& address : {lower, checksummed, lower.substr(2)}) {
    EXPECT_EQ(w.call("eth_getBalance", json::array({address}))["result"], "0x1a13b8600") << address;
    EXPECT_EQ(w.call("eth_getTransactionCount", json::array({address, "pending"}))["result"], "0x4") << address;
    EXPECT_EQ(w.call("eth_getStorageAt", json::array({address}))["result"], "0x" + std::string(62, '0') + "2a");
  }
  const json bad = w.call("eth_getBalance", json::array({"0x12"}));
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"], "invalid address");
  EXPECT_EQ(w.call("eth_getCode", json::array({"0x12"}))["error"]["message"], "invalid address");
  EXPECT_EQ(w.call("eth_getStorageAt", json::array({lower, "0x" + std::string(65, '1')}))["error"]["message"],
            "invalid address or storage slot");
  EXPECT_EQ(w.call("eth_getTransactionCount", json::array({"0x" + std::string(40, '9')}))["result"], "0x0");
}

TEST(EthDispatcher, CallsAndEstimatesRunTheInterpreter) {
  EthWorld w;
  test_support::ScopedEnv env("VELTA_EVM_FULL", "1");
  // MSTORE8 0x2a at 0, then REVERT or RETURN one byte.
  const Bytes reverting = {0x60, 0x2a, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xfd};
  const Bytes returning = {0x60, 0x2a, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};
  const std::string reverter = "0x" + std::string(38, '0') + "aa";
  const std::string returner = "0x" + std::string(38, '0') + "bb";
  const std::string burner = "0x" + std::string(38, '0') + "cc";
  w.fund(reverter, {}, 1, reverting);
  w.fund(returner, {}, 1, returning);
  // 79,000 JUMPDESTs: a call using exactly 100,000 gas with the intrinsic 21,000.
  w.fund(burner, {}, 1, Bytes(79'000, 0x5b));
  struct Case {
    const char* name;
    const char* method;
    json call;
    std::string reply;
  };
  const Case cases[] = {
      {"returned output", "eth_call", {{"to", returner}}, R"("0x2a")"},
      {"revert data", "eth_call", {{"to", reverter}}, R"(error {"code":-32000,"data":"0x2a","message":"execution reverted: 0x2a"})"},
      {"a 2-byte to creates", "eth_call", {{"to", "0x1234"}, {"data", test::hex0x(reverting)}},
       R"(error {"code":-32000,"data":"0x2a","message":"execution reverted: 0x2a"})"},
      {"data wins over input", "eth_call", {{"to", "0x1234"}, {"data", test::hex0x(reverting)}, {"input", "0x00"}},
       R"(error {"code":-32000,"data":"0x2a","message":"execution reverted: 0x2a"})"},
      {"an account without code", "eth_call", {{"to", "0x" + std::string(40, '7')}}, R"("0x")"},
      {"value above the caller's balance", "eth_call", {{"to", returner}, {"value", "0x1"}},
       ""},
      {"estimate of 100,000 gas", "eth_estimateGas", {{"to", burner}}, R"("0x1e848")"},
      {"estimate of a revert", "eth_estimateGas", {{"to", reverter}}, R"("0x5208")"},
      {"estimate of a refused call", "eth_estimateGas", {{"to", returner}, {"value", "0x1"}}, R"("0x5208")"},
  };
  for (const auto& c : cases) {
    const json reply = w.call(c.method, json::array({c.call, "latest"}));
    if (c.reply.empty()) {
      EXPECT_EQ(reply["error"]["code"], -32000) << c.name;
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("evm call error: ")) << reply.dump();
      continue;
    }
    EXPECT_EQ(test::result_text(reply), c.reply) << c.name;
  }
}

TEST(EthDispatcher, NativeTransferEncoding) {
  EthWorld w;
  const json bad = w.call("velta_encodeNativeTransfer", json::array({"0OIl"}));
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with(
      "invalid native VELTA address: native address is not valid base58: "))
      << bad.dump();
  const std::string native = util::base58_encode(Bytes(32, 7));
  const json good = w.call("velta_encodeNativeTransfer", json::array({native}))["result"];
  EXPECT_EQ(good["format"], "VELTA_NATIVE_V1");
  EXPECT_EQ(good["nativeAddress"], native);
  EXPECT_EQ(good["to"], "0x0000000000000000000000000000000077890001");
  const std::string form = "VELTA_NATIVE_V1:" + native;
  EXPECT_EQ(good["data"], "0x" + util::hex_encode(Bytes(form.begin(), form.end())));
}

}  // namespace
}  // namespace velta::api::eth
