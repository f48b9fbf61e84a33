#pragma once
// The native read methods beyond slots, balances and transaction lookups: blocks; health,
// version and genesis hash; epoch, transaction count, vote accounts and cluster nodes;
// supply, rent and stake minimum; QMX tokens; stake accounts; address history and
// transaction logs; simulation and fee; multiple accounts; the leader schedule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_methods.hpp"
#include "blockchain/block.hpp"
#include "contract/token_records.hpp"
#include "storage/store.hpp"
#include "util/u128.hpp"

namespace velta::api {

inline constexpr std::uint64_t kRpcSlotsPerEpoch = 172'800;
inline constexpr std::uint64_t kRpcFixedTotalSupply = 999'999'999'000'000'000ULL;
inline constexpr std::uint64_t kRpcHealthMaxAgeSecs = 30;
inline constexpr std::uint64_t kRpcHealthMinChainLength = 2;
inline constexpr std::size_t kRpcClusterPeerLimit = 100;
inline constexpr std::uint64_t kRpcSignaturesDefaultLimit = 20;
inline constexpr std::uint64_t kRpcSignaturesMaxLimit = 1000;
// Entries one blocking job of a family walk reads before the request may be dropped.
inline constexpr std::size_t kRpcWalkChunk = 4096;

// The nine-key block summary of getBlock.
nlohmann::json block_to_rpc_json(const blockchain::Block& block);

// `uiAmount` as fixed-point text with `decimals` digits after the point (none for 0): the
// double's exact value, correctly rounded.
std::string ui_amount_string(double ui_amount, int decimals);
// The amount in base units as a double divided by 10^decimals.
double ui_amount(u128 amount, int decimals);

// One getTokenAccountsByOwner entry.
nlohmann::json token_account_entry(const contract::TokenAccount& account);

// getStakeAccount's result for `validator` read from `db` (none: every record absent), or
// the key parser's text.
Result<nlohmann::json> query_stake_account(const storage::Store* db, std::string_view validator);

runtime::Task<RpcResult> rpc_get_block(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_block_time(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_health(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_version(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_genesis_hash(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_epoch_info(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_transaction_count(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_vote_accounts(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_cluster_nodes(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_leader_schedule(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_supply(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_minimum_balance_for_rent_exemption(const nlohmann::json& params,
                                                                     const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_minimum_validator_stake(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_token_accounts_by_owner(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_token_supply(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_token_mint_info(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_multiple_accounts(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_simulate_transaction(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_fee_for_message(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_stake_account(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_signatures_for_address(const nlohmann::json& params, const RpcContext& ctx);
runtime::Task<RpcResult> rpc_get_transaction_logs(const nlohmann::json& params, const RpcContext& ctx);

}  // namespace velta::api
