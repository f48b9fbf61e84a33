// Stake accounts, address history and transaction logs.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "api/jsonrpc/rpc_fixed_texts.hpp"
#include "api/jsonrpc/rpc_params.hpp"
#include "api/jsonrpc/rpc_read_methods.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/delegation_record.hpp"
#include "staking/validator_info.hpp"
#include "staking/validator_records.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/transaction_lookups.hpp"
#include "transaction/canonical.hpp"
#include "transaction/key_params.hpp"
#include "util/base58.hpp"
#include "util/utf8.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::string_view kStakeDelegationPrefix = "deleg:";
constexpr std::string_view kStakeTotalPrefix = "val_total:";
constexpr std::string_view kStakeLogsKeyPrefix = "sig:";
constexpr std::uint16_t kStakeRegisteredCommission = 1000;

std::optional<Bytes> rpc_stake_read(const storage::Store* db, std::string_view family, ByteView key) {
  storage::ColumnFamily cf = db ? db->cf(family) : storage::ColumnFamily{};
  if (!cf) return std::nullopt;
  auto value = db->get(cf, key);
  if (!value || !value->has_value()) return std::nullopt;
  return std::move(**value);
}

ByteView rpc_stake_key(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<staking::ValidatorMeta> rpc_stake_meta(const storage::Store* db, std::string_view family,
                                                     std::string_view key) {
  auto value = rpc_stake_read(db, family, rpc_stake_key(key));
  if (!value) return std::nullopt;
  auto meta = codec::compact_decode<staking::ValidatorMeta>(*value);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

struct StakeDelegationEntry {
  std::string delegator;
  std::uint64_t active_amount = 0;
  std::uint64_t pending_activation = 0;
  std::uint64_t pending_deactivation = 0;
};

// The "deleg:{delegator}:{validator}" rows of `validator`, in key order. The "deleg:" keys
// are contiguous in key order, so the walk starts at the prefix and ends past it.
std::vector<StakeDelegationEntry> rpc_stake_delegations(const storage::Store* db, std::string_view validator) {
  std::vector<StakeDelegationEntry> rows;
  storage::ColumnFamily cf = db ? db->cf(storage::STAKE_CF) : storage::ColumnFamily{};
  if (!cf) return rows;
  const std::string suffix = fmt::format(":{}", validator);
  storage::Cursor cursor = db->cursor(cf);
  for (cursor.seek(rpc_stake_key(kStakeDelegationPrefix)); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(kStakeDelegationPrefix)) break;
    if (!util::is_valid_utf8(key) || !key.ends_with(suffix)) continue;
    auto record = codec::compact_decode<staking::DelegationRecord>(cursor.value());
    if (!record) continue;
    rows.push_back({util::base58_encode(ByteView(record->delegator.data(), record->delegator.size())),
                    record->active_amount, record->pending_activation, record->pending_deactivation});
  }
  return rows;
}

void write_delegations_json(json& result, const std::vector<StakeDelegationEntry>& rows) {
  json list = json::array();
  for (const StakeDelegationEntry& row : rows) {
    json entry = json::object();
    entry["active_amount"] = row.active_amount;
    entry["delegator"] = row.delegator;
    entry["pending_activation"] = row.pending_activation;
    entry["pending_deactivation"] = row.pending_deactivation;
    list.push_back(std::move(entry));
  }
  result["delegations"] = std::move(list);
}

// The first candidate key of `transaction_logs` whose value parses as JSON.
std::optional<json> rpc_logs_under(const storage::Store& db, storage::ColumnFamily cf,
                                   const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    const std::string key = fmt::format("{}{}", kStakeLogsKeyPrefix, id);
    auto value = db.get(cf, rpc_stake_key(key));
    if (!value || !value->has_value()) continue;
    const Bytes& bytes = **value;
    json logs = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!logs.is_discarded()) return logs;
  }
  return std::nullopt;
}

struct RpcLogsAnswer {
  std::optional<json> logs;
  bool confirmed = false;
};

// Logs under the given text first (no transaction lookup needed then), then under the
// confirmed transaction's hash and tx_hash; else whether the transaction is confirmed.
RpcLogsAnswer rpc_find_logs(const std::shared_ptr<storage::Database>& db, const RpcTransactionLookup& confirmed,
                            const std::string& text) {
  RpcLogsAnswer out;
  storage::ColumnFamily cf = db ? db->db().cf(storage::TRANSACTION_LOGS_CF) : storage::ColumnFamily{};
  if (cf) {
    out.logs = rpc_logs_under(db->db(), cf, {text});
    if (out.logs) return out;
  }
  std::optional<transaction::Transaction> tx = confirmed ? confirmed(text) : std::nullopt;
  out.confirmed = tx.has_value();
  if (cf && tx) {
    std::vector<std::string> more;
    std::string hash = transaction::canonical_tx_hash(*tx);
    if (hash != text) more.push_back(std::move(hash));
    if (!tx->tx_hash.empty() && tx->tx_hash != text) more.push_back(tx->tx_hash);
    out.logs = rpc_logs_under(db->db(), cf, more);
  }
  return out;
}

}  // namespace

Result<json> query_stake_account(const storage::Store* db, std::string_view validator) {
  auto key = transaction::parse_pubkey_param(validator);
  if (!key) return Err(std::move(key).error());
  std::optional<staking::ValidatorMeta> meta =
      rpc_stake_meta(db, storage::STAKE_CF, fmt::format("{}{}", staking::kValidatorMetaPrefix, validator));
  if (!meta) meta = rpc_stake_meta(db, storage::VALIDATORS_CF, validator);
  const auto registered = rpc_stake_read(db, storage::VALIDATORS_CF, ByteView(key->data(), key->size()));
  const bool has_record = registered && staking::decode_validator_record(*registered).has_value();
  const std::uint16_t commission = meta ? meta->commission_bps : (has_record ? kStakeRegisteredCommission : 0);
  const bool active = meta ? meta->active : has_record;
  const std::uint64_t epoch = meta ? meta->registration_epoch : 0;
  std::uint64_t total = 0;
  if (auto value = rpc_stake_read(db, storage::STAKE_CF,
                                  rpc_stake_key(fmt::format("{}{}", kStakeTotalPrefix, validator)));
      value && value->size() == 8) {
    for (int i = 7; i >= 0; --i) total = (total << 8) | (*value)[static_cast<std::size_t>(i)];
  }
  json result = json::object();
  result["commission_bps"] = commission;
  result["is_active"] = active && total > 0;
  result["registered_epoch"] = epoch;
  result["total_active_stake"] = total;
  result["validator"] = std::string(validator);
  write_delegations_json(result, rpc_stake_delegations(db, validator));
  return result;
}

runtime::Task<RpcResult> rpc_get_stake_account(const json& params, const RpcContext& ctx) {
  auto validator = rpc_params::first_string(params);
  if (!validator) co_return rpc_params::fail(kRpcInvalidParams, "Expected [validator_pubkey]");
  // The key is checked before any read.
  if (auto key = transaction::parse_pubkey_param(*validator); !key) {
    co_return rpc_params::fail(kRpcInternalError, std::move(key).error());
  }
  auto db = ctx.queries.database ? ctx.queries.database() : nullptr;
  auto job = [db = std::move(db), validator = std::move(*validator)] {
    return query_stake_account(db ? &db->db() : nullptr, validator);
  };
  Result<json> answer = co_await runtime::run_blocking(std::move(job));
  if (!answer) co_return rpc_params::fail(kRpcInternalError, std::move(answer).error());
  co_return std::move(*answer);
}

runtime::Task<RpcResult> rpc_get_signatures_for_address(const json& params, const RpcContext& ctx) {
  auto address = rpc_params::first_string(params);
  if (!address) co_return rpc_params::fail(kRpcInvalidParams, "Expected [address] params");
  std::uint64_t limit = kRpcSignaturesDefaultLimit;
  std::optional<std::string> before;
  std::optional<std::string> until;
  if (params.size() > 1 && params[1].is_object()) {
    const json& options = params[1];
    if (auto it = options.find("limit"); it != options.end()) {
      limit = std::min(rpc_params::plain_u64(*it).value_or(kRpcSignaturesDefaultLimit), kRpcSignaturesMaxLimit);
    }
    if (auto it = options.find("before"); it != options.end() && it->is_string()) before = it->get<std::string>();
    if (auto it = options.find("until"); it != options.end() && it->is_string()) until = it->get<std::string>();
  }
  auto db = ctx.queries.database ? ctx.queries.database() : nullptr;
  if (!db) co_return json::array();
  // The walk stops once the number taken reaches the limit, checked after each entry: a
  // limit of 0 still takes one.
  const std::size_t take = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
  auto job = [db = std::move(db), address = std::move(*address), before = std::move(before),
              until = std::move(until), take] {
    const std::optional<std::string_view> b = before ? std::optional<std::string_view>(*before) : std::nullopt;
    const std::optional<std::string_view> u = until ? std::optional<std::string_view>(*until) : std::nullopt;
    return storage::list_signatures_for_address(db->db(), address, b, u, take);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<RpcResult> rpc_get_transaction_logs(const json& params, const RpcContext& ctx) {
  auto signature = rpc_params::first_string(params);
  if (!signature) co_return rpc_params::fail(kRpcInvalidParams, "Expected [signature]");
  auto db = ctx.queries.database ? ctx.queries.database() : nullptr;
  auto job = [db = std::move(db), confirmed = ctx.find_confirmed, text = *signature] {
    return rpc_find_logs(db, confirmed, text);
  };
  RpcLogsAnswer answer = co_await runtime::run_blocking(std::move(job));
  json out = json::object();
  out["signature"] = *signature;
  if (answer.logs) {
    out["logs"] = std::move(*answer.logs);
    co_return out;
  }
  if (!answer.confirmed) co_return rpc_params::fail(kRpcInvalidParams, fmt::format("Transaction not found: {}", *signature));
  out["logs"] = json::array();
  out["note"] = rpc_text::kLogsNote;
  co_return out;
}

}  // namespace velta::api
