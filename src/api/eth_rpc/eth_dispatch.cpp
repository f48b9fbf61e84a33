#include <fmt/core.h>

#include "api/eth_rpc/eth_methods.hpp"
#include "evm/state.hpp"
#include "netparams/network.hpp"
#include "storage/evm_state.hpp"
#include "transaction/signature.hpp"
#include "tx_fabric/evm_wrapper.hpp"
#include "util/hex.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;

const json& eth_param(const json& params, std::size_t i) {
  static const json kMissing;
  return params.is_array() && params.size() > i ? params[i] : kMissing;
}

std::string eth_param_text(const json& params, std::size_t i) {
  const json& p = eth_param(params, i);
  return p.is_string() ? p.get<std::string>() : std::string();
}

std::shared_ptr<storage::Database> eth_database(const EthContext& ctx) {
  return ctx.database ? ctx.database() : nullptr;
}

runtime::Task<std::uint64_t> eth_height(std::shared_ptr<const EthContext> ctx) {
  if (!ctx->height) co_return 0;
  auto reading = ctx->height();
  co_return co_await std::move(reading);
}

// The call object of eth_call and eth_estimateGas.
EvmCall eth_call_request(const json& p0) {
  EvmCall call;
  if (!p0.is_object()) return call;
  const auto address = [&p0](const char* key) -> std::optional<evm::Address> {
    if (!p0.contains(key) || !p0[key].is_string()) return std::nullopt;
    return parse_evm_address(p0[key].get_ref<const std::string&>());
  };
  call.to = address("to");
  call.from = address("from").value_or(evm::Address{});
  const char* input_key = p0.contains("data") ? "data" : "input";
  if (p0.contains(input_key) && p0[input_key].is_string()) {
    call.input = decode_hex_param(p0[input_key].get_ref<const std::string&>()).value_or(Bytes{});
  }
  if (p0.contains("value") && p0["value"].is_string()) {
    call.value = parse_hex_u128(strip_0x(p0["value"].get_ref<const std::string&>())).value_or(0);
  }
  return call;
}

// Runs the call on the call pool over the committed EVM state.
runtime::Task<Result<EvmCallOutcome>> eth_simulate(std::shared_ptr<const EthContext> ctx, EvmCall call) {
  TipEnv tip;
  if (ctx->tip) {
    auto reading = ctx->tip();
    tip = co_await std::move(reading);
  }
  auto job = [db = eth_database(*ctx), call = std::move(call), tip]() -> Result<EvmCallOutcome> {
    if (!db) return Err(std::string("evm call error: no database"));
    storage::EvmStateBackend backend(db->db_handle());
    evm::BlockEnv env;
    env.chain_id = netparams::evm_chain_id();
    env.number = tip.slot;
    env.timestamp = tip.timestamp;
    return run_evm_call(backend, env, call);
  };
  if (ctx->call_pool) {
    auto running = runtime::run_blocking(*ctx->call_pool, std::move(job));
    co_return co_await std::move(running);
  }
  auto running = runtime::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

// The stored record of `hash`: this node's book, else the confirmed wrapper (kept in the book).
std::optional<PendingEvmTx> eth_lookup_record(const EthContext& ctx, const storage::Database* db,
                                              const std::string& hash) {
  if (auto kept = ctx.book->pending.get(hash)) return kept;
  auto rebuilt = evm_transaction_by_hash(db, hash);
  if (rebuilt) ctx.book->pending.insert_or_assign(hash, *rebuilt);
  return rebuilt;
}

// Receipt or transaction of a record whose wrapper stands at `spot`.
json eth_receipt_of(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx,
                    std::uint64_t block, std::uint64_t height) {
  auto logs = evm_logs_for_tx(db, hash, tx.submit_height, height);
  if (!logs.empty()) return eth_get_transaction_receipt(hash, tx, logs.front().block_number, logs);
  bool executed = false;
  if (tx.to.empty()) {
    executed = contract_tx_executed(db, hash, tx) || (tx.data.empty() && transfer_tx_executed(db, hash, tx));
  } else if (!tx.data.empty()) {
    executed = contract_tx_executed(db, hash, tx);
  } else {
    executed = transfer_tx_executed(db, hash, tx);
  }
  return executed ? eth_get_transaction_receipt(hash, tx, block, {}) : json();
}

// eth_getTransactionByHash and eth_getTransactionReceipt.
runtime::Task<EthResult> eth_transaction_lookup(std::shared_ptr<const EthContext> ctx, std::string method,
                                                std::string hash) {
  const auto db = eth_database(*ctx);
  const std::optional<PendingEvmTx> record = eth_lookup_record(*ctx, db.get(), hash);
  if (!record) {
    if (ctx->forwards_writes && ctx->forwards_writes()) {
      auto forwarding = forward_to_validators(*ctx, method, json::array({hash}), true);
      auto forwarded = co_await std::move(forwarding);
      co_return forwarded ? std::move(*forwarded) : json();
    }
    co_return json();
  }
  auto reading = eth_height(ctx);
  const std::uint64_t height = co_await std::move(reading);
  std::optional<WrapperSpot> spot;
  if (ctx->find_wrapper) {
    auto finding = ctx->find_wrapper(hash, record->native_tx_hash);
    spot = co_await std::move(finding);
  }
  if (!spot) {
    auto requeue = requeue_pending_evm_tx(ctx, hash, *record, height);
    co_await std::move(requeue);
    co_return json();
  }
  if (!spot->finalized) co_return json();
  if (method == "eth_getTransactionReceipt") co_return eth_receipt_of(db.get(), hash, *record, spot->block_index, height);
  const bool contract_check = !record->data.empty() || record->to.empty();
  const bool executed = contract_check ? contract_tx_executed(db.get(), hash, *record)
                                       : transfer_tx_executed(db.get(), hash, *record);
  if (!executed) co_return json();
  co_return evm_transaction_json(hash, *record, spot->block_index, netparams::evm_chain_id());
}

runtime::Task<EthResult> eth_run_method(const std::string& method, const json& params,
                                        std::shared_ptr<const EthContext> ctx) {
  const bool full = transaction::evm_full_enabled();
  if (method == "web3_clientVersion") co_return json("velta-evm/0.1.0");
  if (method == "net_version") co_return json(std::to_string(netparams::evm_chain_id()));
  if (method == "net_listening") co_return json(true);
  if (method == "net_peerCount") co_return json("0x3");
  if (method == "eth_chainId") co_return json(quantity(netparams::evm_chain_id()));
  if (method == "eth_syncing") co_return json(false);
  if (method == "eth_accounts") co_return json::array();
  if (method == "eth_gasPrice") co_return json("0x3b9aca00");
  if (method == "eth_maxPriorityFeePerGas") co_return json("0x0");
  if (method == "velta_nativeBridgeAddress") co_return json(tx_fabric::EVM_NATIVE_BRIDGE_ADDRESS);
  if (method == "eth_blockNumber" || method == "eth_feeHistory") {
    auto reading = eth_height(ctx);
    const std::uint64_t h = co_await std::move(reading);
    if (method == "eth_blockNumber") co_return json(quantity(h));
    json history = json::object();
    history["baseFeePerGas"] = json::array({"0x3b9aca00", "0x3b9aca00"});
    history["gasUsedRatio"] = json::array({0.0});
    history["oldestBlock"] = quantity(h);
    history["reward"] = json::array({json::array({"0x0"})});
    co_return history;
  }
  if (method == "eth_getBlockByNumber") {
    auto reading = eth_height(ctx);
    const std::uint64_t h = co_await std::move(reading);
    std::uint64_t n = h;
    const json& p0 = eth_param(params, 0);
    if (p0.is_string()) {
      const std::string& tag = p0.get_ref<const std::string&>();
      if (tag == "earliest") {
        n = 0;
      } else if (tag.size() >= 2 && tag.starts_with("0x")) {
        n = parse_hex_u64(strip_0x(tag)).value_or(h);
      }
    }
    if (n > h) co_return json();
    co_return evm_block_json(n, ctx->unix_seconds ? ctx->unix_seconds() : 0);
  }
  if (method == "eth_getBlockByHash") {
    auto reading = eth_height(ctx);
    const std::uint64_t h = co_await std::move(reading);
    const std::string text = eth_param_text(params, 0);
    const std::string_view rest = strip_0x(text);
    const auto n = rest.empty() ? std::nullopt : parse_hex_u64(rest);
    if (!n || *n > h) co_return json();
    const std::string hash = block_hash_text(*n);
    const bool same = hash.size() == text.size() && std::equal(hash.begin(), hash.end(), text.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
    co_return same ? evm_block_json(*n, ctx->unix_seconds ? ctx->unix_seconds() : 0) : json();
  }
  if (method == "eth_getBalance") {
    const std::string address = eth_param_text(params, 0);
    if (full) {
      const auto db = eth_database(*ctx);
      const auto balance = evm_account_balance(db.get(), address);
      if (!balance) co_return Err(EthError{-32602, "invalid address"});
      co_return json(quantity(*balance));
    }
    u128 tessel = 0;
    if (ctx->native_balance) {
      // An EVM address names its native account in lower case.
      std::string account = normalize_evm_address(address).value_or(address);
      auto reading = ctx->native_balance(std::move(account), ctx->snapshot_slot ? ctx->snapshot_slot() : 0);
      auto balance = co_await std::move(reading);
      tessel = balance ? *balance : 0;
    }
    const u128 wei = tessel > kU128Max / kWeiPerTessel ? kU128Max : tessel * kWeiPerTessel;
    co_return json(quantity(wei));
  }
  if (method == "eth_getTransactionCount") {
    const std::string address = eth_param_text(params, 0);
    if (ctx->forwards_writes && ctx->forwards_writes()) {
      const json& p1 = eth_param(params, 1);
      json forwarded_params = json::array({address, p1.is_string() ? p1 : json("latest")});
      auto forwarding = forward_to_validators(*ctx, "eth_getTransactionCount", std::move(forwarded_params), false);
      auto forwarded = co_await std::move(forwarding);
      if (forwarded) co_return std::move(*forwarded);
    }
    const auto db = eth_database(*ctx);
    co_return json(quantity(evm_account_nonce(db.get(), address).value_or(0)));
  }
  if (method == "eth_getCode") {
    if (!full) co_return json("0x");
    const auto a = parse_evm_address(eth_param_text(params, 0));
    if (!a) co_return Err(EthError{-32602, "invalid address"});
    const auto db = eth_database(*ctx);
    if (!db) co_return json("0x");
    storage::EvmStateBackend backend(db->db_handle());
    const auto info = backend.account(*a);
    if (!info || info->code_hash == evm::kEmptyCodeHash) co_return json("0x");
    co_return json(hex_data(backend.code(*a, info->code_hash)));
  }
  if (method == "eth_getStorageAt") {
    if (!full) co_return json("0x" + std::string(64, '0'));
    const auto a = parse_evm_address(eth_param_text(params, 0));
    const json& p1 = eth_param(params, 1);
    const auto slot = parse_storage_word(p1.is_string() ? p1.get_ref<const std::string&>() : std::string("0x0"));
    if (!a || !slot) co_return Err(EthError{-32602, "invalid address or storage slot"});
    const auto db = eth_database(*ctx);
    if (!db) co_return json("0x" + std::string(64, '0'));
    storage::EvmStateBackend backend(db->db_handle());
    co_return json(hex_data(backend.storage(*a, *slot).to_be32()));
  }
  if (method == "eth_call" || method == "eth_estimateGas") {
    const bool estimate = method == "eth_estimateGas";
    if (!full) co_return json(estimate ? "0x5208" : "0x");
    auto simulating = eth_simulate(ctx, eth_call_request(eth_param(params, 0)));
    auto outcome = co_await std::move(simulating);
    if (estimate) {
      if (!outcome || !outcome->success) co_return json(quantity(kIntrinsicGas));
      const std::uint64_t g = outcome->gas_used;
      co_return json(quantity(std::max<std::uint64_t>(kIntrinsicGas, g + g / 4)));
    }
    if (!outcome) co_return Err(EthError{-32000, outcome.error()});
    if (!outcome->success) {
      const std::string output = "0x" + util::hex_encode(outcome->output);
      co_return Err(EthError{-32000, "execution reverted: " + output, output});
    }
    co_return json(hex_data(outcome->output));
  }
  if (method == "eth_sendRawTransaction") {
    auto sending = eth_send_raw_transaction(ctx, params);
    co_return co_await std::move(sending);
  }
  if (method == "eth_getTransactionByHash" || method == "eth_getTransactionReceipt") {
    auto looking = eth_transaction_lookup(ctx, method, eth_param_text(params, 0));
    co_return co_await std::move(looking);
  }
  if (method == "eth_getLogs") {
    auto reading = eth_height(ctx);
    const std::uint64_t c = co_await std::move(reading);
    const json& p0 = eth_param(params, 0);
    auto job = [ctx, filter = p0.is_null() ? json::object() : p0, c]() -> EthResult {
      const auto db = eth_database(*ctx);
      auto logs = eth_get_logs(db.get(), filter, c, c, c, std::nullopt);
      if (!logs) return Err(logs.error());
      json out = json::array();
      for (auto& log : *logs) out.push_back(std::move(log));
      return out;
    };
    auto scanning = runtime::run_blocking(std::move(job));
    co_return co_await std::move(scanning);
  }
  if (method == "eth_newFilter" || method == "eth_newBlockFilter") {
    auto reading = eth_height(ctx);
    const std::uint64_t c = co_await std::move(reading);
    if (method == "eth_newBlockFilter") co_return eth_new_filter(*ctx, EthFilter::Kind::Block, json(), c);
    const json& p0 = eth_param(params, 0);
    co_return eth_new_filter(*ctx, EthFilter::Kind::Log, p0.is_null() ? json::object() : p0, c);
  }
  if (method == "eth_newPendingTransactionFilter") {
    co_return eth_new_filter(*ctx, EthFilter::Kind::PendingTransaction, json(), 0);
  }
  if (method == "eth_getFilterChanges" || method == "eth_getFilterLogs") {
    auto reading = eth_height(ctx);
    const std::uint64_t c = co_await std::move(reading);
    if (method == "eth_getFilterChanges") {
      auto polling = eth_filter_changes(ctx, eth_param_text(params, 0), c);
      co_return co_await std::move(polling);
    }
    auto polling = eth_filter_logs(ctx, eth_param_text(params, 0), c);
    co_return co_await std::move(polling);
  }
  if (method == "eth_uninstallFilter") co_return json(eth_uninstall_filter(*ctx, eth_param_text(params, 0)));
  if (method == "velta_encodeNativeTransfer") {
    const std::string native = eth_param_text(params, 0);
    auto data = tx_fabric::native_bridge_data_hex(native);
    if (!data) co_return Err(EthError{-32602, fmt::format("invalid native VELTA address: {}", data.error())});
    json out = json::object();
    out["data"] = *data;
    out["format"] = "VELTA_NATIVE_V1";
    out["nativeAddress"] = native;
    out["to"] = tx_fabric::EVM_NATIVE_BRIDGE_ADDRESS;
    co_return out;
  }
  co_return Err(EthError{-32601, fmt::format("Method not found: {}", method)});
}

}  // namespace

Result<EvmCallOutcome> run_evm_call(evm::StateReader& reader, const evm::BlockEnv& env, const EvmCall& call) {
  evm::State state(reader);
  evm::Transaction tx;
  tx.sender = call.from;
  tx.to = call.to;
  tx.value = evm::Word(static_cast<std::uint64_t>(call.value), static_cast<std::uint64_t>(call.value >> 64), 0, 0);
  tx.data = call.input;
  tx.gas_limit = call.gas_limit;
  auto result = evm::run_transaction(state, env, tx);
  if (!result) return Err(fmt::format("evm call error: {}", result.error()));
  return EvmCallOutcome{std::move(result->output), result->status == evm::Status::Success, result->gas_used};
}

runtime::Task<JsonRpcResponse> dispatch_eth_method(std::string method, json params, json id,
                                                   std::shared_ptr<const EthContext> ctx) {
  auto running = eth_run_method(method, params, ctx);
  EthResult result = co_await std::move(running);
  if (!result) {
    JsonRpcResponse reply = jsonrpc_error(std::move(id), result.error().code, std::move(result.error().message));
    if (result.error().data) reply.error->data = *result.error().data;
    co_return reply;
  }
  co_return jsonrpc_result(std::move(id), std::move(*result));
}

}  // namespace velta::api::eth
