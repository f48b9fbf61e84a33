#pragma once
// An Ethereum context over a temporary database and a fake chain of its own: a settable
// height, an ingress that records what it is given, a canonical anchor, wrapper positions,
// and a clock the test moves.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../query_support.hpp"
#include "api/eth_rpc/eth_context.hpp"
#include "api/eth_rpc/eth_endpoint.hpp"
#include "api/eth_rpc/eth_methods.hpp"
#include "blockchain/state_delta.hpp"
#include "crypto/hash.hpp"
#include "evm/raw_tx.hpp"
#include "storage/evm_state.hpp"
#include "storage/index_records.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::api::eth::test {

using nlohmann::json;

struct EthWorld {
  api::test::QueryStores stores;
  std::uint64_t height = 5;
  std::optional<CanonicalAnchor> anchor = CanonicalAnchor{std::string(64, 'c'), 1000};
  std::vector<transaction::Transaction> submitted;
  std::vector<tx_fabric::SubmitReply> admissions;  // answered in order; then accepted
  std::map<std::string, WrapperSpot> wrappers;      // by EVM hash
  std::map<std::string, u128> native_balances;
  bool forwards = false;
  std::vector<std::string> targets;
  bool fabric_holds = false;
  runtime::Clock::time_point clock{};
  std::shared_ptr<EthBook> book = std::make_shared<EthBook>();

  std::shared_ptr<const EthContext> context() {
    auto ctx = std::make_shared<EthContext>();
    ctx->height = [this]() -> runtime::Task<std::uint64_t> { co_return height; };
    ctx->tip = [this]() -> runtime::Task<TipEnv> { co_return TipEnv{height, 1'700'000'000}; };
    ctx->database = [this] { return stores.database; };
    ctx->snapshot_slot = [] { return std::uint64_t{7}; };
    ctx->native_balance = [this](std::string address, std::uint64_t) -> runtime::Task<Result<u128>> {
      auto it = native_balances.find(address);
      co_return it == native_balances.end() ? u128{0} : it->second;
    };
    ctx->anchor = [this]() -> runtime::Task<std::optional<CanonicalAnchor>> { co_return anchor; };
    ctx->submit = [this](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
      submitted.push_back(std::move(tx));
      if (admissions.empty()) co_return tx_fabric::SubmitReply{202, R"({"message":"accepted","status":"success"})"};
      tx_fabric::SubmitReply reply = admissions.front();
      admissions.erase(admissions.begin());
      co_return reply;
    };
    ctx->find_wrapper = [this](std::string hash, std::string) -> runtime::Task<std::optional<WrapperSpot>> {
      auto it = wrappers.find(hash);
      if (it == wrappers.end()) co_return std::nullopt;
      co_return it->second;
    };
    ctx->forwards_writes = [this] { return forwards; };
    ctx->forward_targets = [this] { return targets; };
    ctx->ingress_ready = [] { return true; };
    ctx->fabric_has = [this](const std::string&) { return fabric_holds; };
    ctx->now = [this] { return clock; };
    ctx->unix_seconds = [] { return std::uint64_t{1'700'000'000}; };
    ctx->forward_timeout = std::chrono::seconds(5);
    ctx->book = book;
    return ctx;
  }

  storage::Store& db() { return stores.database->db(); }

  // An EVM account with `wei`, `nonce` and optional code.
  void fund(const std::string& address, evm::Word wei, std::uint64_t nonce = 0, std::optional<Bytes> code = {}) {
    blockchain::evm_change::Account a;
    a.address = *parse_evm_address(address);
    a.balance = wei.to_be32();
    a.nonce = nonce;
    a.code_hash = code ? crypto::keccak256(*code) : evm::kEmptyCodeHash;
    a.code = std::move(code);
    storage::WriteBatch batch;
    storage::write_evm_changes(db(), batch, {a});
    ASSERT_TRUE(db().write(batch));
  }
  void put_logs(const std::vector<blockchain::StoredEvmLog>& logs) {
    storage::WriteBatch batch;
    storage::persist_evm_logs(db(), batch, logs);
    ASSERT_TRUE(db().write(batch));
  }

  json call(const std::string& method, json params = json::array()) {
    json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    return http_json(request.dump());
  }
  json http_json(std::string body) {
    const http::Response r = api::test::run(handle_eth_rpc_http(std::move(body), context()));
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
};

inline evm::Word wei(u128 v) { return evm::Word(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0); }

inline std::string hex0x(const Bytes& b) { return "0x" + util::hex_encode(b); }

inline std::string result_text(const json& reply) {
  return reply.contains("result") ? reply["result"].dump() : "error " + reply["error"].dump();
}

}  // namespace velta::api::eth::test
