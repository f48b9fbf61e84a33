#include "api/account_store_routes.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "account/account_entry.hpp"
#include "account/slot_account_files.hpp"
#include "api/account_listing.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/account_scan.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using StoredAccounts = std::map<std::string, account::AccountData>;

std::string account_file_error_text(const account::AccountFileError& e) {
  return e.cause.empty() ? e.message : e.message + ": " + e.cause;
}

std::uint64_t store_route_query_value(const std::map<std::string, std::string>& query, const char* key,
                                      std::uint64_t fallback) {
  auto it = query.find(key);
  if (it == query.end()) return fallback;
  return parse_query_u64(it->second).value_or(fallback);
}

std::uint64_t store_route_limit(const std::map<std::string, std::string>& query) {
  return std::min(store_route_query_value(query, "limit", kAccountListingDefaultLimit), kAccountListingMaxLimit);
}

json account_bytes_value(const std::optional<Bytes>& bytes) {
  if (!bytes) return nullptr;
  json out = json::array();
  for (std::uint8_t b : *bytes) out.push_back(b);
  return out;
}

// The stored accounts with the in-memory balances laid over them; the error is the read's
// failure text.
runtime::Task<Result<StoredAccounts>> collect_store_accounts(QuerySources sources) {
  runtime::SemaphorePermit acquired = co_await whole_store_scan_permits().acquire();
  auto permit = std::make_shared<runtime::SemaphorePermit>(std::move(acquired));
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return Err(std::string("get_all_accounts failed: database not available"));
  // The job owns the permit: a scan the caller stopped waiting for keeps it until it ends.
  auto job = [db, permit] { return storage::get_all_accounts(*db); };
  Result<std::vector<std::pair<std::string, account::AccountData>>> listed = Err(std::string());
  try {
    listed = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return Err(fmt::format("spawn_blocking failed: {}", e.what()));
  }
  if (!listed) co_return Err(fmt::format("get_all_accounts failed: {}", listed.error()));
  StoredAccounts accounts;
  for (auto& [key, data] : *listed) accounts[key] = std::move(data);

  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  if (chain) {
    auto locking = chain->read();
    auto guard = co_await std::move(locking);
    for (const auto& [key, balance] : guard->balances) {
      auto it = accounts.find(key);
      if (it == accounts.end()) {
        VLOG_TRACE(kApiLogTarget, "➕ API Overlay: Adding RAM-only account {} (Balance: {})", key,
                   u128_to_string(balance));
        accounts.emplace(key, account::AccountData{balance, std::nullopt});
      } else if (it->second.balance != balance) {
        VLOG_TRACE(kApiLogTarget, "🔄 API Overlay: Updating balance for {} (DB: {} -> RAM: {})", key,
                   u128_to_string(it->second.balance), u128_to_string(balance));
        it->second.balance = balance;
      }
    }
  }
  co_return accounts;
}

runtime::Task<Result<u128>> listed_balance(const QuerySources& sources, std::string key, std::uint64_t slot) {
  if (!sources.account_balance) co_return Err(std::string("no account store"));
  auto looking = sources.account_balance(std::move(key), slot);
  co_return co_await std::move(looking);
}

http::Response accounts_reply(const char* status, json extra) {
  json body{{"accounts", json::array()}, {"status", status}, {"total_count", 0}};
  body.update(extra);
  return json_reply(body);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The account at a slot
// ---------------------------------------------------------------------------------------

Result<account::AccountRaw> read_account_at_slot(const storage::Database& db, const std::string& key,
                                                 std::uint64_t slot, const SlotFileOpener& open_slot_file) {
  storage::Store& store = db.db();
  storage::ColumnFamily offsets = store.cf(storage::APPENDVEC_OFFSETS_CF);
  if (!offsets) return Err(fmt::format("Critical: Column family '{}' not found", storage::APPENDVEC_OFFSETS_CF));
  const std::string record_key = fmt::format("slot_{}_{}", slot, key);
  auto value = store.get(offsets, storage::as_bytes(record_key));
  if (!value) return Err(std::move(value).error());
  if (!value->has_value()) return Err(fmt::format("Account '{}' not found at slot {}", key, slot));
  const Bytes& tuple = **value;
  if (tuple.size() < 16) {
    return Err(fmt::format("Failed to deserialize offset for key '{}': {}", record_key,
                           codec::CompactError::end_of_input().message));
  }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | tuple[static_cast<std::size_t>(i)];
    length = (length << 8) | tuple[static_cast<std::size_t>(8 + i)];
  }
  auto file = open_slot_file ? open_slot_file(slot)
                             : account::FileResult<std::shared_ptr<account::AppendVec>>(std::shared_ptr<account::AppendVec>());
  if (!file) return Err(account_file_error_text(file.error()));
  std::optional<Bytes> bytes = *file ? (*file)->read_at(offset, length) : std::nullopt;
  if (!bytes) return Err(fmt::format("Data not found in AppendVec for slot {} at offset {}", slot, offset));
  if (bytes->size() < account::kEntryDigestLen) return Err(std::string("Data from AppendVec is too short to contain a checksum"));
  std::optional<ByteView> payload = account::verified_entry_payload(*bytes);
  if (!payload) return Err(fmt::format("Checksum mismatch for account {} in slot {}", key, slot));
  auto decoded = codec::compact_decode<account::AccountRaw>(*payload);
  if (!decoded) return Err(fmt::format("Failed to deserialize Account from AppendVec: {}", decoded.error().message));
  return std::move(*decoded);
}

SlotFileOpener process_slot_file_opener() {
  return [](std::uint64_t slot) { return account::APPENDVEC_CACHE().open_existing(slot); };
}

std::optional<std::uint64_t> history_query_slot(std::string_view query) {
  std::optional<std::uint64_t> slot;
  bool seen = false;
  for (const auto& [key, value] : decode_form_pairs(query)) {
    if (key != "slot") continue;
    if (seen) return std::nullopt;
    seen = true;
    slot = parse_query_u64(value);
  }
  return slot;
}

http::Guard account_history_query_guard() {
  return http::Guard{http::GuardStage::before_body, [](const http::Request& request) -> std::optional<http::Rejection> {
                       if (history_query_slot(request.query)) return std::nullopt;
                       return http::Rejection{http::RejectionKind::bad_request, "Invalid query string", {}};
                     }};
}

runtime::Task<http::Response> handle_account_history(QuerySources sources, SlotFileOpener open_slot_file,
                                                     std::string address, std::string query) {
  const std::optional<std::uint64_t> slot = history_query_slot(query);
  if (!slot) {
    co_return http::standard_rejection_reply(
        http::Rejection{http::RejectionKind::bad_request, "Invalid query string", {}});
  }
  VLOG_INFO(kApiLogTarget, "API: Request for historical account {} at slot {}", address, *slot);
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  Result<account::AccountRaw> found = Err(fmt::format("Critical: Column family '{}' not found", storage::APPENDVEC_OFFSETS_CF));
  if (db) {
    auto job = [db, address, s = *slot, open = std::move(open_slot_file)] {
      return read_account_at_slot(*db, address, s, open);
    };
    try {
      found = co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      VLOG_ERROR(kApiLogTarget, "spawn_blocking panicked: {}", e.what());
      co_return unhandled_rejection_reply();
    }
  }
  if (!found) {
    VLOG_WARN(kApiLogTarget, "API: Historical account lookup failed: {}", found.error());
    co_return json_reply(json{{"error", found.error()}}, 404);
  }
  // The record's own key order: balance, public_key, metadata.
  std::string body = "{\"balance\":" + u128_to_string(found->balance) + ",\"public_key\":";
  body += dump_reply_value(json(found->pubkey));
  body += ",\"metadata\":" + account_bytes_value(found->storage).dump() + "}";
  co_return http::Response::json(std::move(body));
}

// ---------------------------------------------------------------------------------------
// GET /accounts
// ---------------------------------------------------------------------------------------

runtime::Task<http::Response> handle_accounts(QuerySources sources, std::string query, runtime::Duration bound) {
  const auto values = decode_query_map(query);
  VLOG_INFO(kApiLogTarget, "📢 API: Handling /accounts request (limit={}, offset={})", store_route_limit(values),
            store_route_query_value(values, "offset", 0));
  auto collecting = collect_store_accounts(std::move(sources));
  auto bounded = runtime::with_timeout(std::move(collecting), bound);
  Result<Result<StoredAccounts>, runtime::Elapsed> outcome = co_await std::move(bounded);
  if (!outcome) {
    VLOG_ERROR(kApiLogTarget, "⏰ /accounts request timed out!");
    co_return accounts_reply("timeout",
                             json{{"message", "Database query timed out - this is expected for a fresh database"},
                                  {"note", "The database is being initialized. Try again in a moment."}});
  }
  if (!*outcome) {
    VLOG_ERROR(kApiLogTarget, "❌ Database error while fetching accounts: {}", outcome->error());
    co_return accounts_reply("error", json{{"message", fmt::format("Database error: {}", outcome->error())}});
  }
  const StoredAccounts& accounts = **outcome;
  if (accounts.empty()) {
    VLOG_WARN(kApiLogTarget, "⚠️ No accounts found in database.");
    co_return accounts_reply("success", json{{"message", "No accounts found - database is empty"}});
  }
  VLOG_INFO(kApiLogTarget, "✅ Found {} accounts", accounts.size());
  json list = json::array();
  for (const auto& [key, data] : accounts) {
    list.push_back(json::array(
        {key, json{{"balance", u128_reply_value(data.balance)}, {"storage", account_bytes_value(data.storage)}}}));
  }
  co_return json_reply(json{{"accounts", std::move(list)}, {"status", "success"}, {"total_count", accounts.size()}});
}

// ---------------------------------------------------------------------------------------
// GET /balances
// ---------------------------------------------------------------------------------------

BalanceListingSources BalanceListingSources::process() {
  BalanceListingSources s;
  s.genesis_accounts = [] { return genesis::embedded_genesis_manifest()->accounts; };
  s.account_keys = [] {
    std::vector<std::string> keys;
    account::ACCOUNTS().for_each([&](const std::string& key, const account::AccountEntry&) { keys.push_back(key); });
    return keys;
  };
  return s;
}

runtime::Task<http::Response> handle_balances(QuerySources sources, BalanceListingSources listing, std::string query) {
  const auto values = decode_query_map(query);
  const std::uint64_t limit = store_route_limit(values);
  const std::uint64_t offset = store_route_query_value(values, "offset", 0);
  VLOG_INFO(kApiLogTarget, "📡 Fetching account balances (limit={}, offset={})", limit, offset);
  Result<std::uint64_t> slot = sources.latest_slot ? sources.latest_slot() : Result<std::uint64_t>(Err("no account store"));
  if (!slot) {
    VLOG_ERROR(kApiLogTarget, "❌ Failed to get latest slot: {}", slot.error());
    co_return unhandled_rejection_reply();
  }

  // One whole-store pass at a time; the lookups run one after another.
  runtime::SemaphorePermit permit = co_await whole_store_scan_permits().acquire();
  std::map<std::string, u128> collected;
  const std::vector<genesis::GenesisAccount> genesis_accounts =
      listing.genesis_accounts ? listing.genesis_accounts() : std::vector<genesis::GenesisAccount>();
  for (const auto& record : genesis_accounts) {
    auto looking = listed_balance(sources, record.public_key, *slot);
    Result<u128> balance = co_await std::move(looking);
    if (balance) {
      VLOG_DEBUG(kApiLogTarget, "✅ Genesis account {}: balance {}", record.public_key, u128_to_string(*balance));
      collected[record.public_key] = *balance;
    } else {
      VLOG_WARN(kApiLogTarget, "⚠️ Failed to get balance for genesis account {}: {}", record.public_key,
                balance.error());
      collected[record.public_key] = u128{record.balance};
    }
  }
  const std::vector<std::string> keys = listing.account_keys ? listing.account_keys() : std::vector<std::string>();
  for (const auto& key : keys) {
    if (collected.count(key)) continue;
    auto looking = listed_balance(sources, key, *slot);
    Result<u128> balance = co_await std::move(looking);
    if (balance) {
      VLOG_DEBUG(kApiLogTarget, "✅ Account {}: balance {}", key, u128_to_string(*balance));
      collected[key] = *balance;
    } else {
      VLOG_WARN(kApiLogTarget, "⚠️ Failed to get balance for account {}: {}", key, balance.error());
    }
  }
  VLOG_INFO(kApiLogTarget, "✅ Fetched {} account balances", collected.size());

  json page = json::object();
  std::uint64_t index = 0;
  for (const auto& [key, balance] : collected) {
    if (index++ < offset) continue;
    if (page.size() >= limit) break;
    page[key] = u128_reply_value(balance);
  }
  co_return json_reply(
      json{{"balances", std::move(page)}, {"limit", limit}, {"offset", offset}, {"total_count", collected.size()}});
}

void add_account_store_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources) {
  handlers.try_emplace("GET /accounts", [sources](const http::Request& request, const http::PathParams&) {
    return handle_accounts(sources, request.query);
  });
  handlers.try_emplace("GET /balances", [sources](const http::Request& request, const http::PathParams&) {
    return handle_balances(sources, BalanceListingSources::process(), request.query);
  });
  handlers.try_emplace("GET /account/{address}/history",
                       [sources](const http::Request& request, const http::PathParams& params) {
                         return handle_account_history(sources, process_slot_file_opener(), params.at(0),
                                                       request.query);
                       });
}

}  // namespace velta::api
