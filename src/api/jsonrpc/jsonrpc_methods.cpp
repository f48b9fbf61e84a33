#include "api/jsonrpc/jsonrpc_methods.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "account/account_data.hpp"
#include "api/api_snapshot.hpp"
#include "api/route_frame.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "validator/transaction_text.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr auto kRpcHeightLockWait = std::chrono::milliseconds(200);
constexpr std::uint64_t kReportedSlotLag = 100;
constexpr const char* kRpcSystemOwner = "11111111111111111111111111111111";
constexpr std::uint64_t kAnchorSpaceBase = 128;
constexpr std::uint64_t kAnchorTesselPerByte = 3;

RpcResult rpc_fail(std::int64_t code, std::string message) {
  return Err(JsonRpcError{code, std::move(message), std::nullopt});
}

// The first element of an array `params` when it is a string.
std::optional<std::string> rpc_first_string(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  return params[0].get<std::string>();
}

std::uint64_t rpc_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The stored account record of `address`: the read's error, nothing, or the value bytes.
enum class RpcAccountRead { missing_cf, read_error, absent, found };
struct RpcStoredAccount {
  RpcAccountRead state = RpcAccountRead::absent;
  std::string error;
  Bytes value;
};

RpcStoredAccount rpc_read_account(const std::shared_ptr<storage::Database>& db, const std::string& address) {
  RpcStoredAccount out;
  storage::ColumnFamily cf = db ? db->db().cf(storage::ACCOUNTS_CF) : storage::ColumnFamily{};
  if (!cf) {
    out.state = RpcAccountRead::missing_cf;
    return out;
  }
  auto value = db->db().get(cf, storage::as_bytes(address));
  if (!value) {
    out.state = RpcAccountRead::read_error;
    out.error = value.error();
    return out;
  }
  if (!value->has_value()) return out;
  out.state = RpcAccountRead::found;
  out.value = std::move(**value);
  return out;
}

runtime::Task<RpcStoredAccount> rpc_load_account(const RpcContext& ctx, std::string address) {
  auto db = ctx.queries.database ? ctx.queries.database() : nullptr;
  auto job = [db = std::move(db), address = std::move(address)] { return rpc_read_account(db, address); };
  co_return co_await runtime::run_blocking(std::move(job));
}

json rpc_account_value(const account::AccountData& data) {
  const std::uint64_t space = data.storage ? data.storage->size() : 0;
  const u128 deposit = (u128{space} + kAnchorSpaceBase) * kAnchorTesselPerByte;
  json value = json::object();
  value["anchorDeposit"] = u128_reply_value(deposit);
  value["data"] = json::array({"", "base64"});
  value["executable"] = false;
  value["isAnchor"] = data.balance >= deposit;
  value["balance"] = u128_reply_value(data.balance);
  value["owner"] = kRpcSystemOwner;
  value["space"] = space;
  value["tessel"] = u128_reply_value(data.balance);
  return value;
}

json rpc_status_entry(const transaction::Transaction& tx, bool confirmed) {
  json entry = json::object();
  entry["slot"] = rpc_reported_slot(tx);
  entry["confirmations"] = confirmed ? json() : json(1);
  entry["err"] = nullptr;
  entry["confirmationStatus"] = confirmed ? "finalized" : "processed";
  return entry;
}

// One entry of getSignatureStatuses: confirmed first, then pending, else null.
json rpc_signature_status(const RpcTransactionLookup& confirmed, const RpcTransactionLookup& pending,
                          const std::string& signature) {
  if (confirmed) {
    if (auto tx = confirmed(signature)) return rpc_status_entry(*tx, true);
  }
  if (pending) {
    if (auto tx = pending(signature)) return rpc_status_entry(*tx, false);
  }
  return nullptr;
}

// The selection's answer; none without a selection.
runtime::Task<AnchorSearch> rpc_select_blockhash(const RpcContext& ctx) {
  if (!ctx.recent_blockhash) co_return AnchorSearch{};
  auto selecting = ctx.recent_blockhash();
  co_return co_await std::move(selecting);
}

}  // namespace

std::uint64_t rpc_current_slot(const RpcContext& ctx) {
  std::uint64_t slot = 0;
  if (ctx.queries.snapshot) {
    if (auto snapshot = ctx.queries.snapshot()) slot = snapshot->current_slot;
  }
  if (ctx.queries.chain.runtime_slot) {
    if (auto manager = ctx.queries.chain.runtime_slot()) slot = std::max(slot, *manager);
  }
  return slot;
}

std::uint64_t rpc_reported_slot(const transaction::Transaction& tx) {
  return tx.last_valid_slot < kReportedSlotLag ? 0 : tx.last_valid_slot - kReportedSlotLag;
}

json confirmed_transaction_json(const transaction::Transaction& tx) {
  json message = json::object();
  message["accountKeys"] = json::array({tx.from, tx.to});
  message["recentBlockhash"] = util::base58_encode(ByteView(tx.recent_blockhash.data(), tx.recent_blockhash.size()));
  json transaction = json::object();
  transaction["signatures"] = json::array({tx.signature});
  transaction["message"] = std::move(message);
  json meta = json::object();
  meta["err"] = nullptr;
  meta["fee"] = tx.fee;
  meta["status"] = json{{"Ok", nullptr}};
  json out = json::object();
  out["slot"] = rpc_reported_slot(tx);
  out["transaction"] = std::move(transaction);
  out["meta"] = std::move(meta);
  return out;
}

runtime::Task<RpcResult> rpc_get_slot(const json&, const RpcContext& ctx) { co_return json(rpc_current_slot(ctx)); }

runtime::Task<RpcResult> rpc_get_block_height(const json&, const RpcContext& ctx) {
  auto chain = ctx.queries.chain.chain ? ctx.queries.chain.chain() : nullptr;
  if (chain) {
    auto guard = co_await chain->try_read_for(kRpcHeightLockWait);
    if (guard) {
      const std::uint64_t height = chain_block_height(**guard);
      store_cached_block_height(height);
      co_return json(height);
    }
  }
  if (ctx.queries.snapshot) {
    if (auto snapshot = ctx.queries.snapshot()) co_return json(snapshot->height);
  }
  co_return json(cached_block_height());
}

runtime::Task<RpcResult> rpc_get_recent_blockhash(const json&, const RpcContext& ctx) {
  const AnchorSearch search = co_await rpc_select_blockhash(ctx);
  if (!search.anchor) co_return rpc_fail(kRpcInternalError, "No canonical recent blockhash available; retry shortly");
  json value = json::object();
  value["blockhash"] = search.anchor->hash;
  value["feeCalculator"] = json{{"tesselPerSignature", kRpcFeePerSignature}};
  value["lastValidSlot"] = rpc_saturating_add(search.anchor->slot, RECENT_BLOCKHASH_MAX_AGE_SLOTS);
  co_return rpc_with_context(search.current_slot, std::move(value));
}

runtime::Task<RpcResult> rpc_get_latest_blockhash(const json&, const RpcContext& ctx) {
  const AnchorSearch search = co_await rpc_select_blockhash(ctx);
  if (!search.anchor) co_return rpc_fail(kRpcInternalError, "No canonical recent blockhash available; retry shortly");
  const std::uint64_t last = rpc_saturating_add(search.anchor->slot, RECENT_BLOCKHASH_MAX_AGE_SLOTS);
  json value = json::object();
  value["blockhash"] = search.anchor->hash;
  value["lastValidBlockHeight"] = last;
  value["lastValidSlot"] = last;
  co_return rpc_with_context(search.current_slot, std::move(value));
}

runtime::Task<RpcResult> rpc_is_blockhash_valid(const json& params, const RpcContext& ctx) {
  auto text = rpc_first_string(params);
  if (!text) co_return rpc_fail(kRpcInvalidParams, "Expected [blockhash] params");
  std::string_view hash = *text;
  while (hash.starts_with("0x")) hash.remove_prefix(2);
  const std::uint64_t current = rpc_current_slot(ctx);
  bool valid = false;
  const AnchorStore store = ctx.blocks ? ctx.blocks() : AnchorStore{};
  if (store.block_by_hash) {
    auto reading = store.block_by_hash(std::string(hash));
    auto block = co_await std::move(reading);
    valid = block && block->hash == hash && current >= block->slot &&
            current - block->slot <= RECENT_BLOCKHASH_MAX_AGE_SLOTS;
  }
  co_return rpc_with_context(current, json(valid));
}

runtime::Task<RpcResult> rpc_get_balance(const json& params, const RpcContext& ctx) {
  auto address = rpc_first_string(params);
  if (!address) co_return rpc_fail(kRpcInvalidParams, "Expected [pubkey] params");
  auto loading = rpc_load_account(ctx, std::move(*address));
  const RpcStoredAccount stored = co_await std::move(loading);
  if (stored.state == RpcAccountRead::missing_cf) co_return rpc_fail(kRpcInternalError, "ACCOUNTS_CF not found");
  u128 balance = 0;
  if (stored.state == RpcAccountRead::found) {
    if (auto data = codec::compact_decode<account::AccountData>(stored.value)) balance = data->balance;
  }
  co_return rpc_with_context(rpc_current_slot(ctx), u128_reply_value(balance));
}

runtime::Task<RpcResult> rpc_get_account_info(const json& params, const RpcContext& ctx) {
  auto address = rpc_first_string(params);
  if (!address) co_return rpc_fail(kRpcInvalidParams, "Expected [pubkey] params");
  auto loading = rpc_load_account(ctx, std::move(*address));
  const RpcStoredAccount stored = co_await std::move(loading);
  switch (stored.state) {
    case RpcAccountRead::missing_cf:
      co_return rpc_fail(kRpcInternalError, "ACCOUNTS_CF not found");
    case RpcAccountRead::read_error:
      co_return rpc_fail(kRpcInternalError, fmt::format("DB error: {}", stored.error));
    case RpcAccountRead::absent:
      co_return rpc_with_context(rpc_current_slot(ctx), nullptr);
    case RpcAccountRead::found:
      break;
  }
  auto data = codec::compact_decode<account::AccountData>(stored.value);
  if (!data) co_return rpc_fail(kRpcInternalError, fmt::format("Deserialize error: {}", data.error().message));
  co_return rpc_with_context(rpc_current_slot(ctx), rpc_account_value(*data));
}

runtime::Task<RpcResult> rpc_send_transaction(const json& params, const RpcContext& ctx) {
  auto text = rpc_first_string(params);
  if (!text) co_return rpc_fail(kRpcInvalidParams, "Expected [tx_data] params");
  auto tx = validator::decode_transaction_text(*text);
  if (!tx) co_return rpc_fail(kRpcInvalidParams, fmt::format("Failed to parse transaction: {}", tx.error()));
  std::string signature = tx->signature;
  tx_fabric::SubmitReply reply = tx_fabric::submission_unavailable_reply();
  if (ctx.submit) {
    auto submitting = ctx.submit(std::move(*tx));
    reply = co_await std::move(submitting);
  }
  if (!reply.accepted()) {
    co_return rpc_fail(kRpcInvalidParams, fmt::format("Transaction rejected: {}", reply.refusal_text()));
  }
  co_return json(std::move(signature));
}

runtime::Task<RpcResult> rpc_get_transaction(const json& params, const RpcContext& ctx) {
  auto signature = rpc_first_string(params);
  if (!signature) co_return rpc_fail(kRpcInvalidParams, "Expected [signature] params");
  if (!ctx.find_confirmed) co_return json(nullptr);
  auto job = [lookup = ctx.find_confirmed, signature = std::move(*signature)] { return lookup(signature); };
  auto found = co_await runtime::run_blocking(std::move(job));
  co_return found ? confirmed_transaction_json(*found) : json(nullptr);
}

runtime::Task<RpcResult> rpc_get_signature_statuses(const json& params, const RpcContext& ctx) {
  if (!params.is_array() || params.empty() || !params[0].is_array()) {
    co_return rpc_fail(kRpcInvalidParams, "Expected [[signatures]] params");
  }
  // One blocking job per entry: a request dropped at its deadline starts no further walk.
  json value = json::array();
  for (const json& entry : params[0]) {
    if (!entry.is_string()) {
      value.push_back(nullptr);
      continue;
    }
    auto job = [confirmed = ctx.find_confirmed, pending = ctx.find_pending, signature = entry.get<std::string>()] {
      return rpc_signature_status(confirmed, pending, signature);
    };
    json status = co_await runtime::run_blocking(std::move(job));
    value.push_back(std::move(status));
  }
  co_return rpc_with_context(rpc_current_slot(ctx), std::move(value));
}

}  // namespace velta::api
