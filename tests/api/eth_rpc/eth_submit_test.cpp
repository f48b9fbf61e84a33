// Raw EVM transaction submission: admission rules, wrapping into a native transaction, the
// book of pending transactions, requeue and re-anchoring, and forwarding to a validator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "../../evm/tx_signing.hpp"
#include "eth_support.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/evm_wrapper.hpp"

namespace velta::api::eth {
namespace {

using evm::test::UnsignedTx;
using test::EthWorld;
using test::json;

constexpr std::uint64_t kGwei = 1'000'000'000;
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x11);
  return k;
}();

Bytes to_bytes(const std::string& address) {
  auto a = parse_evm_address(address);
  return Bytes(a->begin(), a->end());
}

const std::string kRecipient = "0x" + std::string(38, '0') + "77";

UnsignedTx transfer(std::uint64_t nonce = 0, u128 value = kGwei) {
  UnsignedTx t;
  t.nonce = nonce;
  t.gas_price = kGwei;
  t.to = to_bytes(kRecipient);
  t.value = value;
  return t;
}

std::string raw_hex(const UnsignedTx& t, std::uint64_t chain_id = 7789) {
  return test::hex0x(evm::test::sign_legacy(t, chain_id, kKey));
}

std::string sender() {
  return evm::decode_raw_evm_transaction(evm::test::sign_legacy(transfer(), 7789, kKey))->from;
}

std::string evm_hash(const std::string& raw) {
  return evm::decode_raw_evm_transaction(*decode_hex_param(raw))->hash;
}

struct SubmitFixture : ::testing::Test {
  test_support::ScopedEnv env{{"VELTA_EVM_TX_ENABLED", "true"}, {"VELTA_EVM_FULL", std::nullopt}};
  EthWorld w;
  void SetUp() override { w.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei)); }
  json send(const std::string& raw) { return w.call("eth_sendRawTransaction", json::array({raw})); }
};

TEST_F(SubmitFixture, AdmissionRules) {
  const auto gas = [](std::uint64_t limit) {
    UnsignedTx t = transfer();
    t.gas_limit = limit;
    return raw_hex(t);
  };
  const auto valued = [](u128 value) { return raw_hex(transfer(0, value)); };
  const auto priced = [](u128 price) {
    UnsignedTx t = transfer();
    t.gas_price = price;
    return raw_hex(t);
  };
  struct Case {
    const char* name;
    json params;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"no parameters", json::array(), R"({"code":-32602,"message":"decode: empty tx"})"},
      {"not a string", json::array({5}), R"({"code":-32602,"message":"decode: empty tx"})"},
      {"0x alone", json::array({"0x"}), R"({"code":-32602,"message":"decode: empty tx"})"},
      {"three hex digits", json::array({"0xabc"}), R"({"code":-32602,"message":"bad raw tx hex: Odd number of digits"})"},
      {"a bad digit", json::array({"0xzz"}),
       R"({"code":-32602,"message":"bad raw tx hex: Invalid character 'z' at position 0"})"},
      {"not a transaction", json::array({"0x0102"}), "decode: "},
      {"another chain", json::array({raw_hex(transfer(), 1)}),
       R"j({"code":-32000,"message":"wrong chainId 1 (expected 7789)"})j"},
      {"gas 20,999", json::array({gas(20'999)}),
       R"({"code":-32000,"message":"intrinsic gas too low: got 20999, need at least 21000"})"},
      {"gas 30,000,001", json::array({gas(30'000'001)}),
       R"j({"code":-32000,"message":"gas limit 30000001 exceeds per-transaction maximum 30000000"})j"},
      {"1 wei", json::array({valued(1)}),
       R"({"code":-32000,"message":"value has more than 9 decimal places; sub-tessel value cannot be represented"})"},
      {"price below 1 gwei", json::array({priced(kGwei - 1)}),
       R"({"code":-32000,"message":"gas price below the network minimum of 1 gwei"})"},
      {"fee overflow", json::array({priced(kU128Max / 20'000)}), R"({"code":-32000,"message":"gas fee overflow"})"},
      {"nonce high", json::array({raw_hex(transfer(1))}),
       R"({"code":-32000,"message":"nonce too high: got 1, expected 0"})"},
  };
  for (const auto& c : cases) {
    const json reply = w.call("eth_sendRawTransaction", c.params);
    ASSERT_TRUE(reply.contains("error")) << c.name << reply.dump();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(c.error)) << c.name << reply.dump();
    } else {
      EXPECT_EQ(reply["error"].dump(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(w.submitted.empty());
  EXPECT_EQ(w.book->pending.size(), 0u);
  {
    test_support::ScopedEnv off("VELTA_EVM_TX_ENABLED", " true");
    EXPECT_EQ(send("0xzz")["error"].dump(),
              R"({"code":-32004,"message":"EVM transactions are not enabled on this node yet"})");
  }

  // Accepted edges, each from a fresh sender nonce.
  struct Edge {
    const char* name;
    UnsignedTx tx;
    std::uint64_t fee;
    u128 amount;
  };
  UnsignedTx g21 = transfer(), g30m = transfer(), p1 = transfer();
  g21.gas_limit = 21'000;
  g30m.gas_limit = 30'000'000;
  p1.gas_price = kGwei + 1;
  const Edge edges[] = {{"gas 21,000", g21, 21'000, 1},
                        {"gas 30,000,000", g30m, 21'000, 1},
                        {"1 gwei and 1 wei", p1, 21'001, 1},
                        {"5 x 10^18 wei", transfer(0, u128{5} * kGwei * kGwei), 21'000, 5'000'000'000ULL}};
  for (const auto& e : edges) {
    EthWorld fresh;
    fresh.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei));
    const std::string raw = raw_hex(e.tx);
    const json reply = fresh.call("eth_sendRawTransaction", json::array({raw}));
    ASSERT_EQ(reply["result"], evm_hash(raw)) << e.name << reply.dump();
    ASSERT_EQ(fresh.submitted.size(), 1u);
    const transaction::Transaction& wrapper = fresh.submitted[0];
    EXPECT_EQ(wrapper.fee, e.fee) << e.name;
    EXPECT_EQ(wrapper.amount, e.amount) << e.name;
    EXPECT_EQ(wrapper.transaction_type, transaction::TransactionType::EvmTransfer);
    EXPECT_FALSE(wrapper.wasm);
    EXPECT_EQ(wrapper.token_op, decode_hex_param(raw));
    EXPECT_EQ(wrapper.to, kRecipient);
    EXPECT_EQ(wrapper.signature, evm_hash(raw));
    EXPECT_EQ("0x" + wrapper.tx_hash, evm_hash(raw));
    EXPECT_EQ(wrapper.last_valid_slot, 1000u + 2048u);
    EXPECT_EQ(wrapper.origin, transaction::TxOrigin::Local);
  }
}

TEST_F(SubmitFixture, BalanceMustCoverValueAndFee) {
  EthWorld poor;
  // 1 tessel of value plus 21,000 tessel of fee, exactly.
  poor.fund(sender(), test::wei(u128{21'001} * kGwei));
  EXPECT_TRUE(poor.call("eth_sendRawTransaction", json::array({raw_hex(transfer())})).contains("result"));
  EthWorld poorer;
  poorer.fund(sender(), test::wei(u128{21'001} * kGwei - 1));
  EXPECT_EQ(poorer.call("eth_sendRawTransaction", json::array({raw_hex(transfer())}))["error"]["message"],
            "insufficient funds: account " + sender() + " has 0x1319ad2519ff, needs 0x1319ad251a00 wei including gas");
}

TEST_F(SubmitFixture, NoncesSlotsAndResubmission) {
  w.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei), 3);
  EXPECT_EQ(send(raw_hex(transfer(2)))["error"]["message"], "nonce too low: got 2, current 3");
  const std::string first = raw_hex(transfer(3));
  const std::string rival = raw_hex(transfer(3, 2 * kGwei));
  ASSERT_EQ(send(first)["result"], evm_hash(first));
  EXPECT_EQ(w.book->pending.get(evm_hash(first))->submit_height, 5u);
  // The same bytes again: the same hash, nothing resubmitted.
  EXPECT_EQ(send(first)["result"], evm_hash(first));
  EXPECT_EQ(w.submitted.size(), 1u);
  EXPECT_EQ(send(raw_hex(transfer(4)))["error"]["message"], "nonce too high: got 4, expected 3");
  EXPECT_EQ(send(rival)["error"]["message"], "nonce 3 already has pending tx " + evm_hash(first));
  w.height = 17;  // 12 past the submission: still held
  EXPECT_EQ(send(rival)["error"]["message"], "nonce 3 already has pending tx " + evm_hash(first));
  EXPECT_EQ(send(first)["result"], evm_hash(first));
  EXPECT_EQ(w.submitted.size(), 1u);
  w.height = 18;  // stale: the same bytes are resubmitted
  EXPECT_EQ(send(first)["result"], evm_hash(first));
  EXPECT_EQ(w.submitted.size(), 2u);
  EXPECT_EQ(w.book->pending.get(evm_hash(first))->submit_height, 18u);
  w.height = 31;  // the rival takes the slot
  EXPECT_EQ(send(rival)["result"], evm_hash(rival));
  EXPECT_FALSE(w.book->pending.contains(evm_hash(first)));
  EXPECT_EQ(w.book->nonce_slots.get(sender() + ":3"), evm_hash(rival));
  // Once the stored nonce passes it, the transaction counts as done and is answered again.
  w.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei), 4);
  w.height = 100;
  EXPECT_EQ(send(rival)["result"], evm_hash(rival));
  EXPECT_EQ(w.submitted.size(), 3u);
}

TEST_F(SubmitFixture, RefusalsLeaveTheBookUnchanged) {
  w.admissions.push_back({400, R"({"message":"duplicate transaction","status":"error"})"});
  EXPECT_EQ(send(raw_hex(transfer()))["error"].dump(), R"({"code":-32000,"message":"rejected: duplicate transaction"})");
  w.anchor.reset();
  EXPECT_EQ(send(raw_hex(transfer()))["error"]["message"], "no canonical recent blockhash available; retry shortly");
  UnsignedTx creation = transfer();
  creation.to.clear();
  EXPECT_EQ(send(raw_hex(creation))["error"]["message"], "contract creation not supported yet (Phase 2)");
  EXPECT_EQ(w.book->pending.size(), 0u);
  EXPECT_EQ(w.book->nonce_slots.size(), 0u);
}

TEST_F(SubmitFixture, BridgeCreationAndAnchorEdge) {
  test_support::ScopedEnv full("VELTA_EVM_FULL", "1");
  const std::string native = util::base58_encode(Bytes(32, 9));
  UnsignedTx bridge = transfer(0, 3 * kGwei);
  bridge.to = to_bytes(std::string(tx_fabric::EVM_NATIVE_BRIDGE_ADDRESS));
  UnsignedTx empty_bridge = bridge;
  const std::string form = "VELTA_NATIVE_V1:" + native;
  bridge.data = Bytes(form.begin(), form.end());
  EXPECT_EQ(send(raw_hex(empty_bridge))["error"].dump(),
            R"({"code":-32602,"message":"invalid native VELTA bridge data: missing VELTA native bridge prefix"})");
  w.anchor = CanonicalAnchor{"0x" + std::string(64, 'd'), ~std::uint64_t{0} - 100};
  const std::string raw = raw_hex(bridge);
  ASSERT_TRUE(send(raw).contains("result"));
  ASSERT_EQ(w.submitted.size(), 1u);
  EXPECT_EQ(w.submitted[0].transaction_type, transaction::TransactionType::EvmTransfer);
  EXPECT_EQ(w.submitted[0].to, native);
  EXPECT_EQ(w.submitted[0].amount, 3u);
  EXPECT_EQ(w.submitted[0].last_valid_slot, ~std::uint64_t{0});
  const PendingEvmTx record = *w.book->pending.get(evm_hash(raw));
  EXPECT_EQ(record.to, std::string(tx_fabric::EVM_NATIVE_BRIDGE_ADDRESS));
  EXPECT_EQ(record.native_recipient, native);
  EXPECT_EQ(record.anchor_blockhash, "0x" + std::string(64, 'd'));
  EXPECT_FALSE(record.recipient_pre_balance);

  EthWorld other;
  other.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei));
  UnsignedTx creation = transfer(0, 0);
  creation.to.clear();
  creation.gas_limit = 100'000;
  creation.data = {0x60, 0x00, 0x60, 0x00, 0xf3};
  const std::string created = raw_hex(creation);
  ASSERT_TRUE(other.call("eth_sendRawTransaction", json::array({created})).contains("result"));
  ASSERT_EQ(other.submitted.size(), 1u);
  EXPECT_EQ(other.submitted[0].transaction_type, transaction::TransactionType::EvmContract);
  EXPECT_EQ(other.submitted[0].to, "");
  EXPECT_EQ(other.submitted[0].wasm, "60006000f3");
  EXPECT_EQ(other.book->pending.get(evm_hash(created))->contract_address, evm_create_address(sender(), 0));
  // A call with data to an ordinary address goes the contract way too.
  UnsignedTx call = transfer(0, 0);
  call.data = {0x01};
  EthWorld third;
  third.fund(sender(), test::wei(u128{1'000'000} * kGwei * kGwei));
  ASSERT_TRUE(third.call("eth_sendRawTransaction", json::array({raw_hex(call)})).contains("result"));
  EXPECT_EQ(third.submitted[0].transaction_type, transaction::TransactionType::EvmContract);
  EXPECT_EQ(third.submitted[0].to, kRecipient);
}

TEST_F(SubmitFixture, RequeueAndReanchor) {
  const std::string raw = raw_hex(transfer());
  const std::string hash = evm_hash(raw);
  ASSERT_TRUE(send(raw).contains("result"));
  const PendingEvmTx record = *w.book->pending.get(hash);
  const auto ctx = w.context();
  // Three heights past the submission: nothing; four: resubmitted as it was.
  api::test::run(requeue_pending_evm_tx(ctx, hash, record, 8));
  EXPECT_EQ(w.submitted.size(), 1u);
  w.fabric_holds = true;
  api::test::run(requeue_pending_evm_tx(ctx, hash, record, 9));
  EXPECT_EQ(w.submitted.size(), 1u);
  w.fabric_holds = false;
  PendingEvmTx confirmed = record;
  confirmed.confirmed_wrapper = true;
  api::test::run(requeue_pending_evm_tx(ctx, hash, confirmed, 9));
  EXPECT_EQ(w.submitted.size(), 1u);
  api::test::run(requeue_pending_evm_tx(ctx, hash, record, 9));
  ASSERT_EQ(w.submitted.size(), 2u);
  EXPECT_EQ(w.submitted[1], w.submitted[0]);
  EXPECT_EQ(w.book->pending.get(hash)->submit_height, 9u);
  // "duplicate" keeps the entry as it is.
  w.admissions.push_back({400, R"({"message":"duplicate","status":"error"})"});
  api::test::run(requeue_pending_evm_tx(ctx, hash, record, 20));
  EXPECT_EQ(w.book->pending.get(hash)->submit_height, 9u);
  // An expired anchor: re-anchored on the current canonical anchor, same tx_hash.
  w.anchor = CanonicalAnchor{std::string(64, 'e'), 5000};
  w.admissions.push_back({400, R"({"message":"Transaction EXPIRED","status":"error"})"});
  api::test::run(requeue_pending_evm_tx(ctx, hash, record, 21));
  ASSERT_EQ(w.submitted.size(), 5u);
  const PendingEvmTx renewed = *w.book->pending.get(hash);
  EXPECT_EQ(renewed.submit_height, 21u);
  EXPECT_EQ(renewed.anchor_blockhash, "0x" + std::string(64, 'e'));
  EXPECT_EQ(renewed.native_tx->last_valid_slot, 5000u + 2048u);
  EXPECT_EQ(renewed.native_tx_hash, record.native_tx_hash);
  EXPECT_EQ("0x" + renewed.native_tx_hash, hash);
  // A re-anchored wrapper refused again drops the entry and frees the nonce.
  w.admissions.push_back({400, R"({"message":"expired","status":"error"})"});
  w.admissions.push_back({400, R"({"message":"recent_blockhash not found","status":"error"})"});
  api::test::run(requeue_pending_evm_tx(ctx, hash, renewed, 40));
  EXPECT_FALSE(w.book->pending.contains(hash));
  EXPECT_FALSE(w.book->nonce_slots.contains(sender() + ":0"));
}

// A validator's /eth answering with the next canned body.
struct FakeValidator {
  FakeValidator() {
    runtime::RuntimeOptions o;
    o.thread_name = "fake-validator";
    o.worker_threads = 1;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    auto set = std::make_shared<http::RouteSet>();
    http::Route r = http::route({"POST"}, "/eth", [this](const http::Request& req, const http::PathParams&)
                                                     -> runtime::Task<http::Response> {
      requests.push_back(req.body);
      co_return http::Response::json(reply);
    });
    r.body = http::BodyKind::bytes;
    r.body_limit = 1 << 20;
    set->routes.push_back(std::move(r));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    tasks->try_spawn(http::serve_listener(fd, set, http::full_server_options("fake-validator")));
  }
  ~FakeValidator() {
    tasks.reset();
    rt->shutdown();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
  std::string reply;
  std::vector<std::string> requests;
};

TEST_F(SubmitFixture, NonProducingNodeForwardsToValidators) {
  FakeValidator failing, answering;
  failing.reply = R"({"jsonrpc":"2.0","id":1,"error":null})";
  answering.reply = R"({"jsonrpc":"2.0","id":1,"result":"0xfeed"})";
  w.forwards = true;
  const std::string raw = raw_hex(transfer());
  EXPECT_EQ(send(raw)["error"].dump(), R"({"code":-32005,"message":"no validator RPC forward targets configured"})");
  w.targets = {failing.url(), answering.url()};
  EXPECT_EQ(send(raw)["result"], "0xfeed");
  ASSERT_EQ(answering.requests.size(), 1u);
  EXPECT_EQ(json::parse(answering.requests[0]),
            json::parse(R"({"id":1,"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":[")" + raw + "\"]}"));
  EXPECT_EQ(failing.requests.size(), 1u);
  EXPECT_TRUE(w.submitted.empty());
  EXPECT_EQ(w.book->pending.size(), 0u);
  // Lookups of unknown hashes ask for a non-null answer; a null fails over, then null.
  answering.reply = R"({"jsonrpc":"2.0","id":1,"result":null})";
  EXPECT_TRUE(w.call("eth_getTransactionReceipt", json::array({"0x" + std::string(64, '1')}))["result"].is_null());
  answering.reply = R"({"jsonrpc":"2.0","id":1,"result":"0x9"})";
  EXPECT_EQ(w.call("eth_getTransactionCount", json::array({sender()}))["result"], "0x9");
  EXPECT_EQ(json::parse(answering.requests.back())["params"], json::array({sender(), "latest"}));
  // Every target failing: the count falls back to the local nonce.
  w.targets = {"http://127.0.0.1:1"};
  EXPECT_EQ(w.call("eth_getTransactionCount", json::array({sender()}))["result"], "0x0");
  const json failed = send(raw);
  EXPECT_EQ(failed["error"]["code"], -32005);
  EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with(
      "validator RPC forward failed: http://127.0.0.1:1/eth request failed: "))
      << failed.dump();
}

}  // namespace
}  // namespace velta::api::eth
