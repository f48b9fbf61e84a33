#include "api/history_routes.hpp"

#include <nlohmann/json.hpp>

#include "account/total_supply.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

bool history_store_holds(const storage::Store& db, std::string_view family, const std::string& key) {
  const storage::ColumnFamily cf = db.cf(family);
  if (!cf) return false;
  auto value = db.get(cf, key);
  return value && value->has_value();
}

// confirmed_transactions is keyed by the transaction's id: a signature reaches its row through
// the transaction_index entry the commit writes beside it.
bool history_confirmed_holds(const storage::Store& db, const std::string& signature) {
  if (history_store_holds(db, storage::CONFIRMED_TX_CF, signature)) return true;
  const storage::ColumnFamily index = db.cf(storage::TRANSACTION_INDEX_CF);
  if (!index) return false;
  auto id = db.get(index, signature);
  if (!id || !id->has_value()) return false;
  return history_store_holds(db, storage::CONFIRMED_TX_CF, std::string((*id)->begin(), (*id)->end()));
}

json signature_status_entry(const storage::Store* db, const std::string& signature) {
  if (db && history_confirmed_holds(*db, signature)) {
    return json{{"confirmationStatus", "finalized"}, {"confirmations", nullptr}, {"err", nullptr}, {"slot", 0}};
  }
  if (db && history_store_holds(*db, storage::UNCONFIRMED_TX_CF, signature)) {
    return json{{"confirmationStatus", "processed"}, {"confirmations", 1}, {"err", nullptr}, {"slot", 0}};
  }
  return nullptr;
}

// The signatures of a request body, or the refusal of a body that does not decode.
Result<std::vector<std::string>, std::string> signature_list(const std::string& body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Err(std::string("expected a JSON object"));
  auto it = value.find("signatures");
  if (it == value.end()) return Err(std::string("missing field `signatures`"));
  if (!it->is_array()) return Err(std::string("invalid type for `signatures`"));
  std::vector<std::string> out;
  for (const auto& s : *it) {
    if (!s.is_string()) return Err(std::string("invalid type for `signatures`"));
    out.push_back(s.get<std::string>());
  }
  if (auto flag = value.find("searchTransactionHistory");
      flag != value.end() && !flag->is_boolean() && !flag->is_null()) {
    return Err(std::string("invalid type for `searchTransactionHistory`"));
  }
  return out;
}

}  // namespace

HistorySources HistorySources::process() {
  HistorySources s;
  s.snapshot = [] { return read_api_snapshot(); };
  s.store = []() -> std::shared_ptr<storage::Store> {
    const auto db = storage::global_database();
    return db ? db->db_handle() : nullptr;
  };
  s.stored_supply = []() -> Result<u128> {
    const auto db = storage::global_database();
    if (!db) return Err(std::string("database not open"));
    auto total = account::calculate_total_supply(db->db());
    if (!total) return Err(total.error().message);
    return *total;
  };
  s.account_map_supply = [] { return account_map_total(account::ACCOUNTS()); };
  return s;
}

http::Response transaction_history_reply(const HistorySources& sources, const std::string& address,
                                         const std::map<std::string, std::string>& query) {
  const std::optional<ApiSnapshot> snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) {
    VLOG_WARN(kApiLogTarget, "[/transaction/history/{}] Snapshot cache not ready -- returning 503", address);
    return snapshot_unavailable_reply();
  }
  const std::uint64_t limit = query_u64(query, "limit").value_or(kHistoryDefaultLimit);
  const auto before = query.find("before");
  bool collecting = before == query.end();
  json entries = json::array();
  for (auto block = snapshot->recent_blocks.rbegin(); block != snapshot->recent_blocks.rend(); ++block) {
    for (const auto& tx : *block->transactions) {
      if (entries.size() >= limit) break;
      if (!collecting) {
        collecting = tx.signature == before->second;
        continue;
      }
      if (tx.from != address && tx.to != address) continue;
      entries.push_back(json{{"amount", u128_reply_value(tx.amount)},
                             {"block_hash", block->hash},
                             {"block_slot", block->index},
                             {"fee", tx.fee},
                             {"from", tx.from},
                             {"signature", tx.signature},
                             {"status", "confirmed"},
                             {"timestamp", tx.timestamp},
                             {"to", tx.to}});
    }
    if (entries.size() >= limit) break;
  }
  const std::size_t found = entries.size();
  return json_reply(
      json{{"account", address}, {"limit", limit}, {"total_found", found}, {"transactions", std::move(entries)}});
}

http::Response signature_statuses_reply(const storage::Store* db, const std::vector<std::string>& signatures) {
  json value = json::array();
  for (const auto& signature : signatures) value.push_back(signature_status_entry(db, signature));
  return json_reply(
      json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"context", {{"slot", 0}}}, {"value", std::move(value)}}}});
}

runtime::Task<http::Response> handle_signature_statuses(HistorySources sources, std::string body) {
  auto signatures = signature_list(body);
  if (!signatures) {
    co_return http::standard_rejection_reply(
        http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + signatures.error(), {}});
  }
  std::shared_ptr<const storage::Store> db = sources.store ? sources.store() : nullptr;
  auto read = [db, list = std::move(*signatures)] { return signature_statuses_reply(db.get(), list); };
  co_return co_await runtime::run_blocking(std::move(read));
}

runtime::Task<http::Response> handle_total_supply(HistorySources sources) {
  u128 total = 0;
  if (auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt) total = snapshot->balance_total;
  if (total == 0 && sources.stored_supply) {
    auto computing = [stored = sources.stored_supply] { return stored(); };
    const Result<u128> stored = co_await runtime::run_blocking(std::move(computing));
    if (stored) total = *stored;
  }
  if (total == 0 && sources.account_map_supply) total = sources.account_map_supply();
  co_return http::Response::text(u128_to_string(total), 200);
}

u128 account_map_total(const account::AccountMap& accounts) {
  u128 total = 0;
  accounts.for_each([&total](const std::string&, const account::AccountEntry& entry) {
    if (!entry) return;
    if (auto guard = entry->try_read()) total = saturating_add(total, (*guard)->balance);
  });
  return total;
}

void add_history_route_handlers(std::map<std::string, http::Handler>& handlers, const HistorySources& sources) {
  handlers.try_emplace("GET /transaction/history/{address}",
                       [sources](const http::Request& request, const http::PathParams& params) {
                         return ready_response(
                             transaction_history_reply(sources, params.at(0), decode_query_map(request.query)));
                       });
  handlers.try_emplace("POST /rpc/getSignatureStatuses", [sources](const http::Request& request, const http::PathParams&) {
    return handle_signature_statuses(sources, request.body);
  });
  handlers.try_emplace("GET /total_supply", [sources](const http::Request&, const http::PathParams&) {
    return handle_total_supply(sources);
  });
}

}  // namespace velta::api
