// A devnet validator deploys a counter contract and runs two increments submitted over REST;
// the stored contract, its key-value state and the sender's fees survive a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "contract/runtime/contract_fees.hpp"
#include "contract/runtime/host_support.hpp"
#include "crypto/ed25519.hpp"
#include "network/http_client.hpp"
#include "node/node_identity.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/node_process.hpp"
#include "transaction/canonical.hpp"
#include "transaction/compute_units.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::json_u64;
using test_support::kNoProductionWaits;
using ContractProcess = test_support::NodeProcessFixture;

Bytes counter_module() {
  std::ifstream in(fs::path(VELTA_WASM_MODULE_DIR) / "counter.wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ContractProcess, CounterDeployedAndIncrementedTwiceThroughRest) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {"API_KEYS=contract-key", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes",
                                        kNoProductionWaits[0], kNoProductionWaits[1]};
  pid_t pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  auto anchor_bytes = util::hex_decode((*anchor)["recent_blockhash"].get<std::string>());
  ASSERT_TRUE(anchor_bytes && anchor_bytes->size() == 32);

  const auto key = node::read_genesis_keypair_file(
                       (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json").string())
                       .value()
                       .value();
  const std::string sender = util::base58_encode(key.public_key);
  const auto before = test_support::balance_of(get_json("/balance/" + sender));
  ASSERT_TRUE(before);

  auto sign_and_submit = [&](transaction::Transaction& tx) {
    tx.from = sender;
    tx.public_key = sender;
    tx.last_valid_slot = json_u64(*anchor, "last_valid_slot");
    std::copy(anchor_bytes->begin(), anchor_bytes->end(), tx.recent_blockhash.begin());
    tx.fee = transaction::required_compute_units(tx).value();
    tx.signature = util::base58_encode(crypto::ed25519_sign(key, transaction::canonical_signing_message(tx, true)));
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", "/transactions/submit",
                                "x-api-key: contract-key\r\nContent-Type: application/json\r\n",
                                transaction::transaction_to_value(tx).value().dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  };
  auto wait_final = [&](const transaction::Transaction& tx) {
    std::uint64_t slot = 0;
    ASSERT_TRUE(wait_until(pid, [&] {
      auto found = get_json("/transaction/" + tx.signature);
      if (!found || !(*found)["slot"].is_number_unsigned()) return false;
      slot = (*found)["slot"].get<std::uint64_t>();
      return true;
    })) << log_text();
    ASSERT_TRUE(wait_until(pid, [&] {
      auto info = get_json("/api/chain_info");
      return info && json_u64(*info, "finalized_slot") >= slot;
    })) << log_text();
  };

  const Bytes code = counter_module();
  transaction::Transaction deploy;
  deploy.transaction_type = transaction::TransactionType::ContractDeploy;
  deploy.wasm = util::hex_encode(code);
  deploy.timestamp = 1;
  sign_and_submit(deploy);
  if (HasFatalFailure()) return;
  const std::string address = contract::derive_contract_address(deploy, code);
  wait_final(deploy);
  if (HasFatalFailure()) return;

  std::vector<transaction::Transaction> calls(2);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i].transaction_type = transaction::TransactionType::ContractCall;
    calls[i].to = address;
    calls[i].processor = "increment";
    calls[i].timestamp = 2 + i;
    calls[i].kv_access_list.push_back({address, contract::kv_key_hash(Bytes{'c', 'o', 'u', 'n', 't'}), true});
    sign_and_submit(calls[i]);
    if (HasFatalFailure()) return;
  }
  for (const auto& call : calls) {
    wait_final(call);
    if (HasFatalFailure()) return;
  }
  // Three fees, and the execution fee of each call (code under 1 KiB: 17).
  const std::uint64_t paid = deploy.fee + calls[0].fee + calls[1].fee + 2 * 17;
  std::optional<std::uint64_t> after;
  EXPECT_TRUE(wait_until(pid, [&] {
    after = test_support::balance_of(get_json("/balance/" + sender));
    return after && *before - *after == paid;
  }, 30s)) << (after ? *before - *after : 0) << " paid instead of " << paid;
  // A simulated third increment reports its run and changes neither the count nor the balance.
  {
    transaction::Transaction third = calls[0];
    third.timestamp = 9;
    network::testing::HttpClient client(http_port());
    const std::string encoded = util::base58_encode(*transaction::encode_transaction_record(third));
    auto reply = client.request("POST", "/rpc/simulateTransaction", "Content-Type: application/json\r\n",
                                nlohmann::json{{"encodedTransaction", encoded}}.dump());
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    auto simulated = nlohmann::json::parse(reply->body, nullptr, false);
    const auto& value = simulated["result"]["value"];
    EXPECT_TRUE(value["err"].is_null()) << reply->body;
    EXPECT_NE(value["logs"].dump().find("executed (export=`increment`)"), std::string::npos) << reply->body;
    EXPECT_GT(value["unitsConsumed"].get<std::uint64_t>(), 0u) << reply->body;
    EXPECT_EQ(test_support::balance_of(get_json("/balance/" + sender)), after);
  }
  const auto info = get_json("/api/chain_info");
  ASSERT_TRUE(info);
  const std::uint64_t finalized = json_u64(*info, "finalized_slot");
  const auto block_before = get_json("/block/" + std::to_string(finalized));

  auto [stopped, took] = stop(pid);
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(stopped.output.find("Contract Execution Failed"), std::string::npos) << stopped.output;
  const fs::path database_dir = dir_ / "data" / "database";
  auto check_store = [&] {
    auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
    auto record = db->get(db->cf(storage::CONTRACTS_CF), address).value();
    EXPECT_TRUE(record.has_value());
    auto count = db->get(db->cf(storage::CONTRACT_KV_CF), address + ":count").value();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  };
  check_store();

  // The restarted node keeps the finalized block it had and finalizes on top of it.
  pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] {
    auto again = get_json("/api/chain_info");
    return again && json_u64(*again, "finalized_slot") > finalized;
  })) << log_text();
  const auto block_after = get_json("/block/" + std::to_string(finalized));
  ASSERT_TRUE(block_before && block_after);
  EXPECT_EQ((*block_after)["blockhash"], (*block_before)["blockhash"]);
  auto [again, took_again] = stop(pid);
  EXPECT_EQ(again.status, 0) << again.output;
  check_store();
}

}  // namespace
}  // namespace velta::startup
