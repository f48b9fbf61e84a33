#pragma once
// The native JSON-RPC methods: slot, block height and blockhash; accounts and balances;
// transaction submission, lookup and status. Each takes the request's params and answers a
// result value or an error; the dispatcher wraps them in the reply.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_context.hpp"
#include "api/jsonrpc/jsonrpc_envelope.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::api {

inline constexpr std::uint64_t RECENT_BLOCKHASH_MAX_AGE_SLOTS = 2048;
inline constexpr std::uint64_t kRpcFeePerSignature = 5000;

using RpcResult = Result<nlohmann::json, JsonRpcError>;

// The larger of the status snapshot's slot (0 when unreadable) and the slot manager's.
std::uint64_t rpc_current_slot(const RpcContext& ctx);
// `last_valid_slot` minus 100, 0 below 100.
std::uint64_t rpc_reported_slot(const transaction::Transaction& tx);
nlohmann::json confirmed_transaction_json(const transaction::Transaction& tx);

runtime::Task<RpcResult> rpc_get_slot(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_block_height(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_recent_blockhash(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_latest_blockhash(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_is_blockhash_valid(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_balance(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_account_info(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_send_transaction(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_transaction(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_signature_statuses(const nlohmann::json& params, const RpcContext& ctx);

}  // namespace velta::api
