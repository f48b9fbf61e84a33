#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "api/eth_rpc/eth_context.hpp"
#include "consensus/vote_gate.hpp"
#include "evm/raw_tx.hpp"
#include "http/client.hpp"
#include "node/config_cache.hpp"
#include "node/config_checks.hpp"
#include "storage/evm_state.hpp"
#include "storage/schema.hpp"
#include "storage/transaction_lookups.hpp"
#include "tx_fabric/evm_wrapper.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;

constexpr const char* kEthReceiptTarget = "velta_api::eth_rpc";
constexpr std::uint64_t kMaxLogSpan = 50'000;

std::optional<Bytes> eth_db_read(const storage::Database* db, std::string_view family, storage::BytesRef key) {
  if (db == nullptr) return std::nullopt;
  const storage::ColumnFamily cf = db->db().cf(family);
  if (!cf) return std::nullopt;
  auto value = db->db().get(cf, key);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

std::optional<evm::AccountInfo> eth_account(const storage::Database* db, const evm::Address& a) {
  if (db == nullptr) return std::nullopt;
  storage::EvmStateBackend backend(db->db_handle());
  return backend.account(a);
}

// 20-byte addresses of the filter's "address" member; empty: no condition.
std::vector<evm::Address> eth_filter_addresses(const json& filter) {
  std::vector<evm::Address> out;
  const auto take = [&out](const json& v) {
    if (!v.is_string()) return;
    auto bytes = decode_hex_param(v.get_ref<const std::string&>());
    if (bytes && bytes->size() == 20) {
      evm::Address a{};
      std::copy(bytes->begin(), bytes->end(), a.begin());
      out.push_back(a);
    }
  };
  if (!filter.is_object() || !filter.contains("address")) return out;
  const json& address = filter["address"];
  if (address.is_array()) {
    for (const json& v : address) take(v);
  } else {
    take(address);
  }
  return out;
}

using TopicSet = std::vector<std::array<std::uint8_t, 32>>;  // empty: wildcard

std::optional<std::array<std::uint8_t, 32>> eth_topic(const json& v) {
  if (!v.is_string()) return std::nullopt;
  auto bytes = decode_hex_param(v.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> t{};
  std::copy(bytes->begin(), bytes->end(), t.begin());
  return t;
}

std::vector<TopicSet> eth_filter_topics(const json& filter) {
  std::vector<TopicSet> out;
  if (!filter.is_object() || !filter.contains("topics") || !filter["topics"].is_array()) return out;
  for (const json& position : filter["topics"]) {
    TopicSet set;
    if (position.is_array()) {
      for (const json& v : position) {
        if (auto t = eth_topic(v)) set.push_back(*t);
      }
    } else if (auto t = eth_topic(position)) {
      set.push_back(*t);
    }
    out.push_back(std::move(set));
  }
  return out;
}

bool eth_log_matches(const blockchain::StoredEvmLog& log, const std::vector<evm::Address>& addresses,
                     const std::vector<TopicSet>& topics) {
  if (!addresses.empty() && std::find(addresses.begin(), addresses.end(), log.address) == addresses.end()) {
    return false;
  }
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].empty()) continue;
    if (log.topics.size() <= i) return false;
    if (std::find(topics[i].begin(), topics[i].end(), log.topics[i]) == topics[i].end()) return false;
  }
  return true;
}

bool eth_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Wrapper confirmation plus the sender's nonce past the transaction's.
bool eth_executed_common(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx) {
  if (!is_wrapper_confirmed(db, hash, tx.native_tx_hash)) return false;
  const auto nonce = evm_account_nonce(db, tx.from);
  return nonce && *nonce > tx.nonce;
}

std::string eth_json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool evm_tx_enabled() { return util::flag_one_or_true("VELTA_EVM_TX_ENABLED"); }

bool forwards_evm_writes() {
  if (const node::NodeConfig* config = node::CONFIG_CACHE.get()) {
    return config->disable_consensus || node::is_observer_node_type(consensus::effective_node_type(*config)) ||
           node::resolve_node_type(*config) != "validator";
  }
  const char* type = std::getenv("NODE_TYPE");
  return type != nullptr && node::is_observer_node_type(type);
}

std::optional<std::uint64_t> evm_account_nonce(const storage::Database* db, std::string_view address) {
  auto key = normalize_evm_address(address);
  if (!key) return std::nullopt;
  auto raw = eth_db_read(db, storage::EVM_NONCES_CF, *key);
  if (!raw || raw->size() != 8) return std::nullopt;
  std::uint64_t be = 0, le = 0;
  for (int i = 0; i < 8; ++i) {
    be = (be << 8) | (*raw)[i];
    le = (le << 8) | (*raw)[7 - i];
  }
  // An entry once written little-endian reads as such; it is not rewritten here.
  return be > 1'000'000'000 && le <= 1'000'000'000 ? le : be;
}

std::optional<evm::Word> evm_account_balance(const storage::Database* db, std::string_view address) {
  auto a = parse_evm_address(address);
  if (!a) return std::nullopt;
  auto info = eth_account(db, *a);
  return info ? info->balance : evm::Word{};
}

bool evm_account_has_code(const storage::Database* db, std::string_view address) {
  auto a = parse_evm_address(address);
  if (!a) return false;
  auto info = eth_account(db, *a);
  if (!info || info->code_hash == evm::kEmptyCodeHash) return false;
  storage::EvmStateBackend backend(db->db_handle());
  return !backend.code(*a, info->code_hash).empty();
}

std::vector<blockchain::StoredEvmLog> evm_logs_for_block(const storage::Database* db, std::uint64_t block) {
  auto raw = eth_db_read(db, storage::EVM_LOGS_CF, storage::evm_logs_block_key(block));
  if (!raw) return {};
  auto logs = storage::decode_evm_log_list(*raw);
  return logs ? std::move(*logs) : std::vector<blockchain::StoredEvmLog>{};
}

std::vector<blockchain::StoredEvmLog> evm_logs_for_tx(const storage::Database* db, const std::string& hash,
                                                      std::uint64_t hint, std::uint64_t latest) {
  if (auto raw = eth_db_read(db, storage::EVM_LOGS_CF, storage::evm_logs_tx_key(hash))) {
    if (auto logs = storage::decode_evm_log_list(*raw); logs && !logs->empty()) return std::move(*logs);
  }
  std::vector<blockchain::StoredEvmLog> out;
  const std::uint64_t from = hint < 32 ? 0 : hint - 32;
  const std::uint64_t to = std::min(saturating_add(hint, std::uint64_t{256}), latest);
  for (std::uint64_t b = from; b <= to && from <= to; ++b) {
    for (auto& log : evm_logs_for_block(db, b)) {
      if (eth_iequal(log.tx_hash, hash)) out.push_back(std::move(log));
    }
    if (b == to) break;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.block_number, a.tx_index, a.log_index) < std::tie(b.block_number, b.tx_index, b.log_index);
  });
  return out;
}

std::optional<PendingEvmTx> evm_transaction_by_hash(const storage::Database* db, const std::string& hash) {
  auto id = eth_db_read(db, storage::TRANSACTION_INDEX_CF, hash);
  if (!id) return std::nullopt;
  const std::string key(id->begin(), id->end());
  auto wrapper = storage::read_stored_transaction(db->db(), storage::CONFIRMED_TX_CF, key);
  if (!wrapper || !wrapper->token_op) return std::nullopt;
  const auto type = wrapper->transaction_type;
  if (type != transaction::TransactionType::EvmTransfer && type != transaction::TransactionType::EvmContract) {
    return std::nullopt;
  }
  auto decoded = evm::decode_raw_evm_transaction(*wrapper->token_op);
  if (!decoded || decoded->hash != hash) return std::nullopt;
  PendingEvmTx tx;
  tx.value = decoded->value;
  tx.gas_price = decoded->gas_price;
  tx.nonce = decoded->nonce;
  tx.gas_limit = decoded->gas_limit;
  tx.v = decoded->v;
  tx.from = decoded->from;
  tx.to = decoded->to.value_or(std::string());
  tx.data = decoded->data;
  tx.r = decoded->r;
  tx.s = decoded->s;
  tx.tx_type = decoded->tx_type;
  tx.confirmed_wrapper = true;
  if (type == transaction::TransactionType::EvmTransfer && !wrapper->to.empty()) {
    tx.native_recipient = tx_fabric::native_bridge_recipient(wrapper->to, decoded->data);
  }
  if (type == transaction::TransactionType::EvmContract && !decoded->to) {
    tx.contract_address = evm_create_address(decoded->from, decoded->nonce);
  }
  tx.anchor_blockhash = hex_data(wrapper->recent_blockhash);
  tx.native_tx_hash = wrapper->tx_hash.empty() ? key : wrapper->tx_hash;
  tx.native_tx = std::move(*wrapper);
  return tx;
}

Result<std::vector<json>, EthError> eth_get_logs(const storage::Database* db, const json& filter, std::uint64_t latest,
                                                 std::uint64_t default_from, std::uint64_t default_to,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  std::uint64_t from = 0, to = 0;
  if (range) {
    std::tie(from, to) = *range;
  } else if (filter.is_object() && filter.contains("blockHash") && filter["blockHash"].is_string()) {
    from = to = parse_hex_u64(strip_0x(filter["blockHash"].get_ref<const std::string&>())).value_or(latest);
  } else {
    const json* f = filter.is_object() && filter.contains("fromBlock") ? &filter["fromBlock"] : nullptr;
    const json* t = filter.is_object() && filter.contains("toBlock") ? &filter["toBlock"] : nullptr;
    from = parse_block_tag(f, latest, default_from);
    to = parse_block_tag(t, latest, default_to);
  }
  if (from > to) std::swap(from, to);
  if (to - from > kMaxLogSpan) {
    return Err(EthError{-32005, fmt::format("query range too large (max {} blocks)", kMaxLogSpan)});
  }
  const auto addresses = eth_filter_addresses(filter);
  const auto topics = eth_filter_topics(filter);
  std::vector<json> out;
  for (std::uint64_t b = from;; ++b) {
    for (const auto& log : evm_logs_for_block(db, b)) {
      if (eth_log_matches(log, addresses, topics)) out.push_back(evm_log_to_json(log));
    }
    if (b == to) break;
  }
  return out;
}

bool is_wrapper_confirmed(const storage::Database* db, const std::string& hash, const std::string& cached_wrapper) {
  if (db == nullptr || !db->db().has_cf(storage::TRANSACTION_INDEX_CF) || !db->db().has_cf(storage::CONFIRMED_TX_CF)) {
    return false;
  }
  auto stored = eth_db_read(db, storage::TRANSACTION_INDEX_CF, hash);
  if (!stored) return false;
  const std::string canonical(stored->begin(), stored->end());
  if (canonical != cached_wrapper) {
    VLOG_DEBUG(kEthReceiptTarget, "[EVM RECEIPT] canonical wrapper differs from cached wrapper for {}", hash);
  }
  return eth_db_read(db, storage::CONFIRMED_TX_CF, canonical).has_value();
}

bool contract_tx_executed(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx) {
  if (!eth_executed_common(db, hash, tx)) return false;
  if (!tx.to.empty()) return !tx.data.empty();
  return tx.contract_address && evm_account_has_code(db, *tx.contract_address);
}

bool transfer_tx_executed(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx) {
  if (!eth_executed_common(db, hash, tx)) return false;
  if (tx.value == 0 || tx.native_recipient) return true;
  evm::Word need = evm::Word(static_cast<std::uint64_t>(tx.value), static_cast<std::uint64_t>(tx.value >> 64), 0, 0);
  if (tx.recipient_pre_balance) need = evm::add(need, *tx.recipient_pre_balance);
  const auto balance = evm_account_balance(db, tx.to);
  return balance && !(*balance < need);
}

runtime::Task<EthResult> forward_to_validators(const EthContext& ctx, std::string method, json params,
                                               bool need_result) {
  const std::vector<std::string> targets = ctx.forward_targets ? ctx.forward_targets() : std::vector<std::string>{};
  if (targets.empty()) co_return Err(EthError{-32005, "no validator RPC forward targets configured"});
  auto client = http::HttpClient::create({ctx.forward_timeout});
  if (!client) co_return Err(EthError{-32005, fmt::format("forward client init failed: {}", client.error())});
  json request = json::object();
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  const auto body = std::make_shared<const std::string>(request.dump());
  std::string last;
  for (std::string target : targets) {
    while (target.ends_with('/')) target.pop_back();
    const std::string url = fmt::format("{}/eth", target);
    auto posting = (*client)->post(url, "application/json", body);
    auto reply = co_await std::move(posting);
    if (!reply) {
      last = fmt::format("{} request failed: {}", url, reply.error());
      continue;
    }
    json parsed;
    try {
      parsed = json::parse(reply->body);
    } catch (const json::parse_error& e) {
      last = fmt::format("{} bad JSON response ({}): {}", url, reply->status, e.what());
      continue;
    }
    if (parsed.is_object() && parsed.contains("error")) {
      last = fmt::format("{} returned error {}", url, eth_json_text(parsed["error"]));
      continue;
    }
    json result = parsed.is_object() && parsed.contains("result") ? parsed["result"] : json();
    if (need_result && result.is_null()) {
      last = fmt::format("{} returned null", url);
      continue;
    }
    co_return result;
  }
  co_return Err(EthError{-32005, fmt::format("validator RPC forward failed: {}", last)});
}

}  // namespace velta::api::eth
