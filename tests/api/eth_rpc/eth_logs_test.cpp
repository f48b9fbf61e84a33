// Stored EVM logs: queries, filters, receipts, transaction lookups and the Ethereum forms.
#include <gtest/gtest.h>

#include "eth_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::api::eth {
namespace {

using test::EthWorld;
using test::json;

std::array<std::uint8_t, 32> topic(std::uint8_t b) {
  std::array<std::uint8_t, 32> t{};
  t.fill(b);
  return t;
}

blockchain::StoredEvmLog log_at(std::uint64_t block, std::uint8_t address, std::vector<std::array<std::uint8_t, 32>> topics,
                                std::string tx = "0xaa", std::uint64_t index = 0) {
  blockchain::StoredEvmLog l;
  l.address.fill(address);
  l.topics = std::move(topics);
  l.tx_hash = std::move(tx);
  l.log_index = index;
  l.block_number = block;
  return l;
}

std::string addr(std::uint8_t b) { return "0x" + util::hex_encode(Bytes(20, b)); }
std::string top(std::uint8_t b) { return "0x" + util::hex_encode(topic(b)); }

// Block and log index of each log of a reply.
std::vector<std::pair<std::string, std::string>> positions(const json& logs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& l : logs) out.emplace_back(l["blockNumber"], l["logIndex"]);
  return out;
}

TEST(EthLogs, QueriesByAddressTopicsAndRange) {
  EthWorld w;
  w.height = 60'000;
  w.put_logs({log_at(5, 1, {topic(1)}), log_at(5, 2, {topic(1), topic(2)}, "0xaa", 1)});
  w.put_logs({log_at(16, 1, {topic(3), topic(2)})});
  w.put_logs({log_at(17, 3, {})});
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    json filter;
    P found;
  };
  const Case cases[] = {
      {"0x10..0x5 reversed", {{"fromBlock", "0x10"}, {"toBlock", "0x5"}}, {{"0x5", "0x0"}, {"0x5", "0x1"}, {"0x10", "0x0"}}},
      {"a short address matches all", {{"fromBlock", "0x5"}, {"toBlock", "0x11"}, {"address", "0x1234"}},
       {{"0x5", "0x0"}, {"0x5", "0x1"}, {"0x10", "0x0"}, {"0x11", "0x0"}}},
      {"one address", {{"fromBlock", "0x0"}, {"toBlock", "0x20"}, {"address", addr(1)}}, {{"0x5", "0x0"}, {"0x10", "0x0"}}},
      {"an address list", {{"fromBlock", "0x0"}, {"toBlock", "0x20"}, {"address", json::array({addr(2), addr(3), 7})}},
       {{"0x5", "0x1"}, {"0x11", "0x0"}}},
      {"[null, topic]", {{"fromBlock", "0x0"}, {"toBlock", "0x20"}, {"topics", json::array({nullptr, top(2)})}},
       {{"0x5", "0x1"}, {"0x10", "0x0"}}},
      {"two values at one position",
       {{"fromBlock", "0x0"}, {"toBlock", "0x20"}, {"topics", json::array({json::array({top(3), top(9), 5})})}},
       {{"0x10", "0x0"}}},
      {"blockHash over fromBlock", {{"fromBlock", "0x0"}, {"toBlock", "0x20"}, {"blockHash", block_hash_text(16)}},
       {{"0x10", "0x0"}}},
      {"span of 50,000", {{"fromBlock", "0x5"}, {"toBlock", quantity(std::uint64_t{50'005})}},
       {{"0x5", "0x0"}, {"0x5", "0x1"}, {"0x10", "0x0"}, {"0x11", "0x0"}}},
      {"defaults: the latest block", json::object(), {}},
  };
  for (const auto& c : cases) {
    const json reply = w.call("eth_getLogs", json::array({c.filter}));
    ASSERT_TRUE(reply.contains("result")) << c.name << reply.dump();
    EXPECT_EQ(positions(reply["result"]), c.found) << c.name;
  }
  EXPECT_EQ(w.call("eth_getLogs", json::array({{{"fromBlock", "0x5"}, {"toBlock", quantity(std::uint64_t{50'006})}}}))["error"]
                .dump(),
            R"j({"code":-32005,"message":"query range too large (max 50000 blocks)"})j");
  EXPECT_EQ(w.call("eth_getLogs", json::array({{{"fromBlock", "earliest"}, {"toBlock", "latest"}}}))["error"]["code"],
            -32005);
  const json one = w.call("eth_getLogs", json::array({{{"blockHash", "0x11"}}}))["result"][0];
  EXPECT_EQ(one.dump(), R"({"address":")" + addr(3) + R"(","blockHash":")" + block_hash_text(17) +
                            R"(","blockNumber":"0x11","data":"0x","logIndex":"0x0","removed":false,"topics":[],)"
                            R"("transactionHash":"0xaa","transactionIndex":"0x0"})");
}

TEST(EthFilters, InstallPollAndExpire) {
  EthWorld w;
  w.height = 10;
  EXPECT_EQ(w.call("eth_newBlockFilter")["result"], "0x1");
  EXPECT_EQ(w.call("eth_newFilter", json::array({{{"address", addr(1)}}}))["result"], "0x2");
  EXPECT_EQ(w.call("eth_newPendingTransactionFilter")["result"], "0x3");
  // A log filter polled at its install height reads no block.
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x2"}))["result"], json::array());
  w.height = 12;
  w.put_logs({log_at(11, 1, {}), log_at(11, 2, {}, "0xaa", 1)});
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x1"}))["result"],
            json::array({block_hash_text(11), block_hash_text(12)}));
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x1"}))["result"], json::array());
  EXPECT_EQ(positions(w.call("eth_getFilterChanges", json::array({"0x2"}))["result"]), (std::vector<std::pair<std::string, std::string>>{{"0xb", "0x0"}}));
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x2"}))["result"], json::array());
  EXPECT_EQ(positions(w.call("eth_getFilterLogs", json::array({"0x2"}))["result"]).size(), 1u);
  EXPECT_EQ(w.call("eth_getFilterLogs", json::array({"0x1"}))["result"], json::array());
  // A pending filter repeats every hash added since its install.
  w.book->pending.insert_or_assign("0xbeef", PendingEvmTx{});
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x3"}))["result"], json::array({"0xbeef"}));
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x3"}))["result"], json::array({"0xbeef"}));
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0X1"}))["error"].dump(),
            R"({"code":-32000,"message":"filter not found"})");
  EXPECT_EQ(w.call("eth_uninstallFilter", json::array({"0x1"}))["result"], true);
  EXPECT_EQ(w.call("eth_uninstallFilter", json::array({"0x1"}))["result"], false);
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({"0x1"}))["error"]["message"], "filter not found");

  // A log filter more than 50,001 blocks behind fails and keeps its cursor.
  w.height = 0;
  const std::string stuck = w.call("eth_newFilter")["result"];
  w.height = 50'002;
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({stuck}))["error"]["code"], -32005);
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({stuck}))["error"]["code"], -32005);
  w.height = 50'001;
  EXPECT_TRUE(w.call("eth_getFilterChanges", json::array({stuck})).contains("result"));

  // Five minutes without a poll drop a filter.
  const std::string idle = w.call("eth_newBlockFilter")["result"];
  const std::string polled = w.call("eth_newBlockFilter")["result"];
  w.clock += std::chrono::minutes(3);
  EXPECT_TRUE(w.call("eth_getFilterChanges", json::array({polled})).contains("result"));
  w.clock += std::chrono::minutes(2);
  EXPECT_EQ(w.call("eth_getFilterChanges", json::array({idle}))["error"]["message"], "filter not found");
  EXPECT_TRUE(w.call("eth_getFilterChanges", json::array({polled})).contains("result"));
}

TEST(EthFilters, RegistryIsCapped) {
  EthWorld w;
  const auto ctx = w.context();
  for (std::size_t i = 0; i < kMaxEthFilters; ++i) ASSERT_TRUE(eth_new_filter(*ctx, EthFilter::Kind::Block, json(), 1));
  EXPECT_EQ(w.call("eth_newBlockFilter")["error"].dump(),
            R"j({"code":-32005,"message":"too many installed filters (max 10000)"})j");
  EXPECT_EQ(w.call("eth_uninstallFilter", json::array({"0x1"}))["result"], true);
  EXPECT_TRUE(w.call("eth_newBlockFilter").contains("result"));
  // Idle filters make room.
  w.clock += kEthFilterIdleLimit;
  EXPECT_TRUE(w.call("eth_newBlockFilter").contains("result"));
  EXPECT_EQ(w.book->filters.size(), 1u);
}

TEST(EthReceipts, ObjectsAndBloom) {
  PendingEvmTx transfer;
  transfer.from = addr(1);
  transfer.to = addr(2);
  transfer.gas_price = 1'000'000'001;
  transfer.tx_type = 2;
  const json empty = eth_get_transaction_receipt("0xab", transfer, 0, {});
  EXPECT_EQ(empty["blockNumber"], "0x0");
  EXPECT_EQ(empty["blockHash"], "0x" + std::string(64, '0'));
  EXPECT_EQ(empty["logs"], json::array());
  EXPECT_EQ(empty["logsBloom"], "0x" + std::string(512, '0'));
  EXPECT_EQ(empty["transactionIndex"], "0x0");
  EXPECT_TRUE(empty["contractAddress"].is_null());
  EXPECT_EQ(empty["to"], addr(2));
  EXPECT_EQ(empty["effectiveGasPrice"], "0x3b9aca01");
  EXPECT_EQ(empty["type"], "0x2");
  EXPECT_EQ(empty["status"], "0x1");
  EXPECT_EQ(empty["gasUsed"], "0x5208");
  PendingEvmTx creation = transfer;
  creation.to.clear();
  creation.contract_address = addr(9);
  const json created = eth_get_transaction_receipt("0xab", creation, 3, {log_at(7, 0, {}, "0xab", 4)});
  EXPECT_TRUE(created["to"].is_null());
  EXPECT_EQ(created["contractAddress"], addr(9));
  EXPECT_EQ(created["blockNumber"], "0x3");

  // The zero address alone: Keccak-256 of 20 zero bytes sets bits 896, 1975 and 1665.
  ASSERT_EQ(util::hex_encode(crypto::keccak256(Bytes(20, 0))),
            "5380c7b7ae81a58eb98d9c78de4a1fd7fd9535fc953ed2be602daaa41767312a");
  std::array<std::uint8_t, 256> expected{};
  expected[255 - 896 / 8] = 0x01;
  expected[255 - 1975 / 8] = 0x80;
  expected[255 - 1665 / 8] = 0x02;
  EXPECT_EQ(logs_bloom({log_at(1, 0, {})}), expected);
  // Each topic adds its own bits; the data is not included.
  auto with_data = log_at(1, 0, {topic(5)});
  with_data.data = {1, 2, 3};
  const auto bloom = logs_bloom({with_data});
  EXPECT_EQ(bloom, logs_bloom({log_at(1, 0, {topic(5)})}));
  for (std::size_t i = 0; i < bloom.size(); ++i) EXPECT_EQ(bloom[i] & expected[i], expected[i]);
  EXPECT_NE(bloom, expected);
}

// A wrapper stored as confirmed under its EVM hash, as block commit leaves it.
void store_confirmed(EthWorld& w, const transaction::Transaction& wrapper, const std::string& evm_hash) {
  const std::string id = transaction::canonical_tx_hash(wrapper);
  ASSERT_TRUE(w.db().put(w.db().cf(storage::TRANSACTION_INDEX_CF), evm_hash, id));
  ASSERT_TRUE(w.db().put(w.db().cf(storage::CONFIRMED_TX_CF), id, *transaction::encode_transaction_record(wrapper)));
}

TEST(EthReceipts, ConfirmationChecksAndLookups) {
  EthWorld w;
  w.height = 40;
  const std::string hash = "0x" + std::string(64, 'f');
  PendingEvmTx tx;
  tx.from = addr(1);
  tx.to = addr(2);
  tx.value = 5'000'000'000ULL;
  tx.recipient_pre_balance = test::wei(1'000'000'000ULL);
  tx.native_tx_hash = "cached-wrapper";
  tx.submit_height = 30;
  w.book->pending.insert_or_assign(hash, tx);
  const auto receipt = [&] { return w.call("eth_getTransactionReceipt", json::array({hash}))["result"]; };
  // Not in a block, or not finalized: null.
  EXPECT_TRUE(receipt().is_null());
  w.wrappers[hash] = WrapperSpot{33, false};
  EXPECT_TRUE(receipt().is_null());
  w.wrappers[hash].finalized = true;
  EXPECT_TRUE(receipt().is_null());  // no confirmed wrapper yet
  transaction::Transaction stored;
  stored.signature = hash;
  stored.transaction_type = transaction::TransactionType::EvmTransfer;
  store_confirmed(w, stored, hash);
  w.fund(tx.from, {}, 1);
  // The recipient held 1 tessel before: 6 tessel are needed.
  w.fund(tx.to, test::wei(5'000'000'000ULL));
  EXPECT_TRUE(receipt().is_null());
  test_support::CapturedLog log;
  w.fund(tx.to, test::wei(6'000'000'000ULL));
  const json found = receipt();
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(found["blockNumber"], "0x21");
  EXPECT_EQ(found["logs"], json::array());
  EXPECT_TRUE(log.contains("[EVM RECEIPT] canonical wrapper differs from cached wrapper for " + hash));
  EXPECT_EQ(w.call("eth_getTransactionByHash", json::array({hash}))["result"]["blockNumber"], "0x21");
  // With logs, the first log's block and transaction index.
  w.put_logs({log_at(34, 4, {topic(1)}, hash, 0)});
  w.book->pending.update(hash, [](PendingEvmTx& p) { p.submit_height = 34; });
  EXPECT_EQ(receipt()["blockNumber"], "0x22");
  // A call whose sender nonce has not moved past it has no receipt.
  PendingEvmTx call = tx;
  call.nonce = 1;
  call.data = {1};
  EXPECT_FALSE(contract_tx_executed(w.stores.database.get(), hash, call));
  call.nonce = 0;
  EXPECT_TRUE(contract_tx_executed(w.stores.database.get(), hash, call));
  // A hash in upper case finds nothing.
  EXPECT_TRUE(w.call("eth_getTransactionByHash", json::array({"0x" + std::string(64, 'F')}))["result"].is_null());
}

TEST(EthLookups, LogsOfATransactionScanAroundTheHint) {
  EthWorld w;
  const std::string hash = "0x" + std::string(64, 'a');
  // An empty "t:" entry falls back to the scan of 968 to 1,256 for hint 1,000.
  ASSERT_TRUE(w.db().put(w.db().cf(storage::EVM_LOGS_CF), storage::evm_logs_tx_key(hash),
                         *storage::encode_evm_log_list({})));
  // Block lists only: no "t:" entry of their own.
  for (std::uint64_t b : {967, 968, 1256, 1257}) {
    const auto list = storage::encode_evm_log_list(
        {log_at(b, 1, {}, "0xbb"), log_at(b, 1, {}, b == 968 ? "0x" + std::string(64, 'A') : hash, 1)});
    ASSERT_TRUE(w.db().put(w.db().cf(storage::EVM_LOGS_CF), storage::evm_logs_block_key(b), *list));
  }
  std::vector<std::uint64_t> blocks;
  for (const auto& l : evm_logs_for_tx(w.stores.database.get(), hash, 1000, 5000)) blocks.push_back(l.block_number);
  EXPECT_EQ(blocks, (std::vector<std::uint64_t>{968, 1256}));
  EXPECT_EQ(evm_logs_for_tx(w.stores.database.get(), hash, 10, 20).size(), 0u);
}

TEST(EthForms, CreationAddressesAndParsers) {
  // Known: 0x6ac7...dbf0 at nonce 0 creates 0xcd23...cd8d.
  EXPECT_EQ(evm_create_address("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 0),
            "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d");
  const std::string sender = "6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0";
  const auto by_hand = [&sender](const std::string& list_head, const std::string& nonce_item) {
    const Bytes rlp = *util::hex_decode(list_head + "94" + sender + nonce_item);
    return "0x" + util::hex_encode(crypto::keccak256(rlp)).substr(24);
  };
  EXPECT_EQ(evm_create_address("0x" + sender, 127), by_hand("d6", "7f"));
  EXPECT_EQ(evm_create_address(sender, 128), by_hand("d7", "8180"));
  EXPECT_FALSE(evm_create_address("0x1234", 0));

  EXPECT_EQ(parse_storage_word("0x1"), evm::Word(1));
  EXPECT_EQ(parse_storage_word("0xabc"), evm::Word(0xabc));
  EXPECT_EQ(parse_storage_word(""), evm::Word(0));
  EXPECT_FALSE(parse_storage_word("0x" + std::string(65, '1')));
  EXPECT_TRUE(parse_evm_address(std::string(40, 'a')));
  EXPECT_FALSE(parse_evm_address(std::string(38, 'a')));
  EXPECT_FALSE(parse_evm_address(std::string(42, 'a')));
  EXPECT_EQ(quantity(evm::Word(0)), "0x0");
  EXPECT_EQ(quantity(evm::Word(255)), "0xff");
  EXPECT_EQ(quantity(evm::Word(0, 0, 1, 0)), "0x1" + std::string(32, '0'));
  EXPECT_EQ(hex32_from_text("0xabcd")[0], 0xab);
  EXPECT_EQ(hex32_from_text("0xabcd")[1], 0xcd);
  EXPECT_EQ(hex32_from_text("zz"), Hash32{});
  const json latest = "Latest", empty_hex = "0x", safe = "safe", hex = "0x0x1f";
  EXPECT_EQ(parse_block_tag(&latest, 9, 4), 4u);
  EXPECT_EQ(parse_block_tag(&empty_hex, 9, 4), 4u);
  EXPECT_EQ(parse_block_tag(&safe, 9, 4), 9u);
  EXPECT_EQ(parse_block_tag(&hex, 9, 4), 31u);
}

}  // namespace
}  // namespace velta::api::eth
