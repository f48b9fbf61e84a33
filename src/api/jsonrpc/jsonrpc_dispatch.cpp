#include "api/jsonrpc/jsonrpc_dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "api/jsonrpc/jsonrpc_methods.hpp"
#include "api/jsonrpc/rpc_read_methods.hpp"
#include "api/route_frame.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using RpcMethod = runtime::Task<RpcResult> (*)(const nlohmann::json& params, const RpcContext& ctx);

struct RpcMethodEntry {
  std::string_view name;
  RpcMethod run;  // null: not served yet
};

constexpr std::array<RpcMethodEntry, 46> kRpcMethods{{
    {"getAccountInfo", rpc_get_account_info},
    {"getBalance", rpc_get_balance},
    {"getMinimumBalanceForRentExemption", rpc_get_minimum_balance_for_rent_exemption},
    {"getSupply", rpc_get_supply},
    {"getTokenAccountsByOwner", rpc_get_token_accounts_by_owner},
    {"getMinimumValidatorStake", rpc_get_minimum_validator_stake},
    {"getTokenSupply", rpc_get_token_supply},
    {"getTokenMintInfo", rpc_get_token_mint_info},
    {"getBlock", rpc_get_block},
    {"getBlockHeight", rpc_get_block_height},
    {"getSlot", rpc_get_slot},
    {"getRecentBlockhash", rpc_get_recent_blockhash},
    {"getLatestBlockhash", rpc_get_latest_blockhash},
    {"getHealth", rpc_get_health},
    {"getVersion", rpc_get_version},
    {"getGenesisHash", rpc_get_genesis_hash},
    {"getVoteAccounts", rpc_get_vote_accounts},
    {"getEpochInfo", rpc_get_epoch_info},
    {"isBlockhashValid", rpc_is_blockhash_valid},
    {"getTransactionCount", rpc_get_transaction_count},
    {"getBlockTime", rpc_get_block_time},
    {"getClusterNodes", rpc_get_cluster_nodes},
    {"getTransaction", rpc_get_transaction},
    {"getSignatureStatuses", rpc_get_signature_statuses},
    {"sendTransaction", rpc_send_transaction},
    {"simulateTransaction", rpc_simulate_transaction},
    {"getMultipleAccounts", rpc_get_multiple_accounts},
    {"getSignaturesForAddress", rpc_get_signatures_for_address},
    {"getFeeForMessage", rpc_get_fee_for_message},
    {"getLeaderSchedule", rpc_get_leader_schedule},
    {"getTransactionLogs", rpc_get_transaction_logs},
    {"delegateStake", nullptr},
    {"deactivateStake", nullptr},
    {"withdrawStake", nullptr},
    {"getStakeAccount", rpc_get_stake_account},
    {"createValidatorStakeAccount", nullptr},
    {"enterprise_checkCompliance", nullptr},
    {"enterprise_getKyc", nullptr},
    {"enterprise_setKyc", nullptr},
    {"enterprise_screenAddress", nullptr},
    {"enterprise_getPaymentMetadata", nullptr},
    {"enterprise_getAuditLog", nullptr},
    {"enterprise_getSigningPolicy", nullptr},
    {"enterprise_getSigningSession", nullptr},
    {"enterprise_getEnvironmentInfo", nullptr},
    {"enterprise_dryRun", nullptr},
}};

const RpcMethodEntry* rpc_find_method(std::string_view name) {
  const auto it = std::find_if(kRpcMethods.begin(), kRpcMethods.end(),
                               [name](const RpcMethodEntry& e) { return e.name == name; });
  return it == kRpcMethods.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string_view> jsonrpc_method_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kRpcMethods) out.push_back(e.name);
  return out;
}

bool jsonrpc_method_served(std::string_view method) {
  const RpcMethodEntry* entry = rpc_find_method(method);
  return entry != nullptr && entry->run != nullptr;
}

runtime::Task<JsonRpcResponse> dispatch_jsonrpc_method(JsonRpcRequest request, const RpcContext& ctx,
                                                       std::optional<std::string> bearer) {
  // The administrator token is for the enterprise methods, which are not served yet.
  (void)bearer;
  nlohmann::json id = request.reply_id();
  if (request.jsonrpc != "2.0") co_return jsonrpc_error(std::move(id), kRpcInvalidRequest, "Invalid jsonrpc version");
  VLOG_DEBUG(kJsonRpcLogTarget, "📡 JSON-RPC: method={} id={}", request.method, dump_reply_value(id));
  const RpcMethodEntry* entry = rpc_find_method(request.method);
  if (entry == nullptr || entry->run == nullptr) {
    co_return jsonrpc_error(std::move(id), kRpcMethodNotFound, fmt::format("Method not found: {}", request.method));
  }
  auto running = entry->run(request.params, ctx);
  RpcResult result = co_await std::move(running);
  if (!result) {
    JsonRpcError error = std::move(result).error();
    co_return jsonrpc_error(std::move(id), error.code, std::move(error.message));
  }
  co_return jsonrpc_result(std::move(id), std::move(*result));
}

}  // namespace velta::api
