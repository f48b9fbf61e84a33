// Supply, rent and stake minimum; QMX tokens; multiple accounts; simulation and fee.
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "account/account_data.hpp"
#include "api/jsonrpc/rpc_fixed_texts.hpp"
#include "api/jsonrpc/rpc_params.hpp"
#include "api/jsonrpc/rpc_read_methods.hpp"
#include "api/route_frame.hpp"
#include "contract/token_queries.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "validator/transaction_text.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kRpcRentSpaceBase = 128;
constexpr std::uint64_t kRpcRentTesselPerByte = 3;

std::string_view rpc_account_state_name(contract::AccountState state) {
  switch (state) {
    case contract::AccountState::Uninitialized: return "Uninitialized";
    case contract::AccountState::Initialized: return "Initialized";
    case contract::AccountState::Frozen: return "Frozen";
  }
  return "Uninitialized";
}

json rpc_account_optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The stored accounts entry of one key: null for a missing, unreadable or damaged record.
json rpc_account_entry(const storage::Store& db, storage::ColumnFamily cf, const std::string& key) {
  auto value = db.get(cf, storage::as_bytes(key));
  if (!value || !value->has_value()) return nullptr;
  auto data = codec::compact_decode<account::AccountData>(**value);
  if (!data) return nullptr;
  json entry = json::object();
  entry["balance"] = u128_reply_value(data->balance);
  entry["data"] = json::array({"", rpc_text::kAccountDataEncoding});
  entry["executable"] = false;
  entry["owner"] = rpc_text::kSystemOwner;
  entry["rentEpoch"] = 0;
  entry["tessel"] = u128_reply_value(data->balance);
  return entry;
}

struct RpcAccountsRead {
  bool family_missing = false;
  json values = json::array();
};

RpcAccountsRead rpc_account_read_many(const std::shared_ptr<storage::Database>& db,
                                      const std::vector<std::string>& keys) {
  RpcAccountsRead out;
  storage::ColumnFamily cf = db ? db->db().cf(storage::ACCOUNTS_CF) : storage::ColumnFamily{};
  if (!cf) {
    out.family_missing = true;
    return out;
  }
  for (const std::string& key : keys) out.values.push_back(rpc_account_entry(db->db(), cf, key));
  return out;
}

json rpc_token_supply_value(const contract::TokenMint& mint) {
  const double ui = ui_amount(mint.supply, mint.decimals);
  json value = json::object();
  value["amount"] = u128_to_string(mint.supply);
  value["decimals"] = mint.decimals;
  value["uiAmount"] = ui;
  value["uiAmountString"] = ui_amount_string(ui, mint.decimals);
  return value;
}

json rpc_token_mint_value(const contract::TokenMint& mint) {
  json value = json::object();
  value["address"] = mint.address;
  value["decimals"] = mint.decimals;
  value["freezeAuthority"] = rpc_account_optional_text(mint.freeze_authority);
  value["isInitialized"] = mint.is_initialized;
  value["mintAuthority"] = rpc_account_optional_text(mint.mint_authority);
  value["name"] = rpc_account_optional_text(mint.name);
  value["supply"] = u128_to_string(mint.supply);
  value["symbol"] = rpc_account_optional_text(mint.symbol);
  value["uri"] = rpc_account_optional_text(mint.uri);
  return value;
}

// getTokenSupply and getTokenMintInfo: the mint's value built by `build` under the read lock.
runtime::Task<RpcResult> rpc_token_mint_lookup(const json& params, const RpcContext& ctx,
                                               json (*build)(const contract::TokenMint&)) {
  auto mint = rpc_params::first_string(params);
  if (!mint) co_return rpc_params::fail(kRpcInvalidParams, "Expected [mint_address]");
  auto program = ctx.reads.token_program ? ctx.reads.token_program() : nullptr;
  if (!program) co_return rpc_params::fail(kRpcInternalError, "QMX token program not initialized");
  auto state = co_await program->read();
  auto it = state->mints.find(*mint);
  if (it == state->mints.end()) co_return rpc_params::fail(kRpcInvalidParams, fmt::format("Mint not found: {}", *mint));
  co_return build(it->second);
}

}  // namespace

double ui_amount(u128 amount, int decimals) {
  return static_cast<double>(amount) / std::pow(10.0, decimals);
}

std::string ui_amount_string(double ui_amount, int decimals) {
  // Fixed notation of a finite double needs at most 309 integer digits.
  char buf[512];
  const auto done = std::to_chars(buf, buf + sizeof buf, ui_amount, std::chars_format::fixed, decimals);
  if (done.ec != std::errc()) return fmt::format("{:.{}f}", ui_amount, decimals);
  return std::string(buf, done.ptr);
}

json token_account_entry(const contract::TokenAccount& account) {
  const double ui = ui_amount(account.amount, rpc_text::kTokenAccountDecimals);
  json amount = json::object();
  amount["amount"] = u128_to_string(account.amount);
  amount["decimals"] = rpc_text::kTokenAccountDecimals;
  amount["uiAmount"] = ui;
  amount["uiAmountString"] = ui_amount_string(ui, rpc_text::kTokenAccountDecimals);
  json info = json::object();
  info["delegate"] = rpc_account_optional_text(account.delegate);
  info["mint"] = account.mint;
  info["owner"] = account.owner;
  info["state"] = rpc_account_state_name(account.state);
  info["tokenAmount"] = std::move(amount);
  json parsed = json::object();
  parsed["info"] = std::move(info);
  parsed["type"] = rpc_text::kTokenAccountType;
  json data = json::object();
  data["parsed"] = std::move(parsed);
  data["program"] = rpc_text::kTokenProgramName;
  data["space"] = rpc_text::kTokenAccountSpace;
  json inner = json::object();
  inner["balance"] = 0;
  inner["data"] = std::move(data);
  inner["executable"] = false;
  inner["owner"] = rpc_text::kTokenAccountOwner;
  inner["rentEpoch"] = 0;
  inner["tessel"] = 0;
  json entry = json::object();
  entry["account"] = std::move(inner);
  entry["pubkey"] = account.address;
  return entry;
}

runtime::Task<RpcResult> rpc_get_supply(const json&, const RpcContext& ctx) {
  std::optional<ApiSnapshot> snapshot = ctx.queries.snapshot ? ctx.queries.snapshot() : std::nullopt;
  if (!snapshot) co_return rpc_params::fail(kRpcInternalError, "Snapshot cache not ready");
  const u128 circulating = snapshot->balance_total;
  const u128 total = std::max<u128>(circulating, kRpcFixedTotalSupply);
  json value = json::object();
  value["circulating"] = u128_reply_value(circulating);
  value["nonCirculating"] = u128_reply_value(total - circulating);
  value["nonCirculatingAccounts"] = json::array();
  value["total"] = u128_reply_value(total);
  co_return rpc_with_context(snapshot->tip_slot, std::move(value));
}

runtime::Task<RpcResult> rpc_get_minimum_balance_for_rent_exemption(const json& params, const RpcContext&) {
  const u128 length = rpc_params::first_u64(params).value_or(0);
  co_return u128_reply_value((length + kRpcRentSpaceBase) * kRpcRentTesselPerByte);
}

runtime::Task<RpcResult> rpc_get_minimum_validator_stake(const json&, const RpcContext& ctx) {
  json out = json::object();
  out["description"] = rpc_text::kMinStakeDescription;
  out["minimum_stake_tessel"] = ctx.reads.min_validator_stake ? ctx.reads.min_validator_stake() : 0;
  co_return out;
}

runtime::Task<RpcResult> rpc_get_token_accounts_by_owner(const json& params, const RpcContext& ctx) {
  auto owner = rpc_params::first_string(params);
  if (!owner) co_return rpc_params::fail(kRpcInvalidParams, "Expected [owner] params");
  json list = json::array();
  auto program = ctx.reads.token_program ? ctx.reads.token_program() : nullptr;
  if (program) {
    auto state = co_await program->read();
    for (const contract::TokenAccount* account : contract::token_accounts_by_owner(*state, *owner)) {
      list.push_back(token_account_entry(*account));
    }
  }
  co_return rpc_with_context(rpc_current_slot(ctx), std::move(list));
}

runtime::Task<RpcResult> rpc_get_token_supply(const json& params, const RpcContext& ctx) {
  auto looking = rpc_token_mint_lookup(params, ctx, rpc_token_supply_value);
  RpcResult value = co_await std::move(looking);
  if (!value) co_return value;
  co_return rpc_with_context(0, std::move(*value));
}

runtime::Task<RpcResult> rpc_get_token_mint_info(const json& params, const RpcContext& ctx) {
  auto looking = rpc_token_mint_lookup(params, ctx, rpc_token_mint_value);
  co_return co_await std::move(looking);
}

runtime::Task<RpcResult> rpc_get_multiple_accounts(const json& params, const RpcContext& ctx) {
  if (!params.is_array() || params.empty() || !params[0].is_array()) {
    co_return rpc_params::fail(kRpcInvalidParams, "Expected [[pubkey1, pubkey2, ...]] params");
  }
  std::vector<std::string> keys;
  for (const json& key : params[0]) {
    if (key.is_string()) keys.push_back(key.get<std::string>());
  }
  auto db = ctx.queries.database ? ctx.queries.database() : nullptr;
  auto job = [db = std::move(db), keys = std::move(keys)] { return rpc_account_read_many(db, keys); };
  RpcAccountsRead read = co_await runtime::run_blocking(std::move(job));
  if (read.family_missing) co_return rpc_params::fail(kRpcInternalError, "ACCOUNTS_CF not found");
  co_return rpc_with_context(rpc_current_slot(ctx), std::move(read.values));
}

runtime::Task<RpcResult> rpc_simulate_transaction(const json& params, const RpcContext& ctx) {
  auto text = rpc_params::first_string(params);
  if (!text) co_return rpc_params::fail(kRpcInvalidParams, "Expected [encoded_transaction] params");
  auto tx = validator::decode_transaction_text(*text);
  if (!tx) co_return rpc_params::fail(kRpcInvalidParams, fmt::format("Failed to parse transaction: {}", tx.error()));
  std::optional<ApiSnapshot> snapshot = ctx.queries.snapshot ? ctx.queries.snapshot() : std::nullopt;
  const std::uint64_t slot = snapshot ? snapshot->current_slot : 0;
  u128 balance = 0;
  if (ctx.queries.account_balance) {
    auto asking = ctx.queries.account_balance(tx->from, slot);
    Result<u128> found = co_await std::move(asking);
    if (found) balance = *found;
  }
  // The u128 sum wraps past 2^128 - 1 as an unsigned sum does.
  const u128 needed = tx->amount + u128{tx->fee};
  json value = json::object();
  value["accounts"] = nullptr;
  if (balance < needed) {
    value["err"] = json{{"InsufficientFundsForFee",
                         json{{"message", fmt::format("Need {} but have {}", u128_to_string(needed),
                                                      u128_to_string(balance))}}}};
    value["logs"] = json::array({rpc_text::kSimulationInsufficientFunds});
  } else {
    value["err"] = nullptr;
    value["logs"] = json::array({rpc_text::kSimulationSucceeded});
  }
  value["returnData"] = nullptr;
  value["unitsConsumed"] = std::max(tx->compute_units, rpc_text::kSimulationMinUnits);
  co_return rpc_with_context(slot, std::move(value));
}

runtime::Task<RpcResult> rpc_get_fee_for_message(const json&, const RpcContext& ctx) {
  co_return rpc_with_context(rpc_current_slot(ctx), json(kRpcFeePerSignature));
}

}  // namespace velta::api
