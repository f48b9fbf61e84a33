#include "api/account_routes.hpp"

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "account/account_data.hpp"
#include "account/append_vec.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

struct StoredAccount {
  u128 balance = 0;
  std::string public_key;
  std::optional<Bytes> metadata;
};

// Reads the chain's in-memory balance of `address` within `timeout`; nothing when the lock
// stays busy (`timed_out`) or the address is not held there.
runtime::Task<std::optional<u128>> memory_balance(const QuerySources& sources, const std::string& address,
                                                  runtime::Duration timeout, bool& timed_out) {
  timed_out = false;
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  if (!chain) co_return std::nullopt;
  auto guard = co_await chain->try_read_for(timeout);
  if (!guard) {
    timed_out = true;
    co_return std::nullopt;
  }
  auto it = (*guard)->balances.find(address);
  if (it == (*guard)->balances.end()) co_return std::nullopt;
  co_return it->second;
}

// The direct read, then the indexed read through the slot's account file.
Result<StoredAccount> read_stored_account(const storage::Database& db, const std::string& address,
                                          const std::string& appendvec_path, std::uint64_t slot) {
  const std::string missing = "❌ Column family 'accounts' not found";
  storage::ColumnFamily cf = db.db().cf(storage::ACCOUNTS_CF);
  if (!cf) return Err(missing);
  if (auto value = storage::read_cf_value(cf, db, storage::as_bytes(address))) {
    if (auto data = codec::compact_decode<account::AccountData>(*value)) {
      VLOG_INFO(kApiLogTarget, "✅ [API] Found Genesis/Direct AccountData for {}", address);
      return StoredAccount{data->balance, address, std::move(data->storage)};
    }
  }
  auto offsets = db.db().get(cf, storage::as_bytes("account_" + address));
  if (!offsets) return Err(fmt::format("DB get error: {}", offsets.error()));
  if (!offsets->has_value()) return Err(fmt::format("❌ Account not found for {} (checked direct & indexed)", address));
  const Bytes& tuple = **offsets;
  if (tuple.size() < 16) {
    return Err(fmt::format("❌ Failed to deserialize offset tuple for {}: expected 16 bytes, got {}", address,
                           tuple.size()));
  }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | tuple[static_cast<std::size_t>(i)];
    length = (length << 8) | tuple[static_cast<std::size_t>(8 + i)];
  }
  auto file = account::AppendVec::restore_from_disk(appendvec_path);
  if (!file) {
    const auto& e = file.error();
    return Err(fmt::format("❌ Failed to load AppendVec for slot {}: {}", slot,
                           e.cause.empty() ? e.message : e.message + ": " + e.cause));
  }
  auto bytes = (*file)->read_at(offset, length);
  if (!bytes) return Err(fmt::format("❌ No account bytes found in AppendVec for slot {}", slot));
  auto record = codec::compact_decode<account::AccountRaw>(*bytes);
  if (!record) return Err(fmt::format("❌ Failed to deserialize Account: {}", record.error().message));
  return StoredAccount{record->balance, record->pubkey, std::move(record->storage)};
}

// The account store's latest slot; its failure is logged (the caller answers "Failed to get
// slot" as an unclaimed refusal).
Result<std::uint64_t> account_latest_slot(const QuerySources& sources) {
  auto slot = sources.latest_slot ? sources.latest_slot() : Result<std::uint64_t>(Err("no account store"));
  if (!slot) VLOG_ERROR(kApiLogTarget, "❌ Failed to get latest slot: {}", slot.error());
  return slot;
}

}  // namespace

runtime::Task<http::Response> handle_get_balance(std::string address, QuerySources sources,
                                                 runtime::Duration lock_timeout) {
  VLOG_INFO(kApiLogTarget, "📡 Fetching balance for: {}", address);
  auto slot = account_latest_slot(sources);
  if (!slot) co_return unhandled_rejection_reply();
  u128 balance = 0;
  if (sources.account_balance) {
    auto stored = co_await sources.account_balance(address, *slot);
    if (stored) {
      balance = *stored;
    } else {
      VLOG_WARN(kApiLogTarget, "⚠️ Could not fetch balance from DB: {}", stored.error());
    }
  }
  bool timed_out = false;
  auto memory = co_await memory_balance(sources, address, lock_timeout, timed_out);
  if (timed_out) {
    VLOG_WARN(kApiLogTarget, "⚠️ [/balance] Blockchain lock >2000ms; returning DB balance only");
  } else if (memory && *memory != balance) {
    VLOG_TRACE(kApiLogTarget, "🔄 API Overlay: RAM override for {} (DB/cache: {} -> RAM: {})", address,
               u128_to_string(balance), u128_to_string(*memory));
    balance = *memory;
  }
  VLOG_INFO(kApiLogTarget, "✅ Final balance: {}", u128_to_string(balance));
  co_return http::Response::json(u128_to_string(balance));
}

runtime::Task<http::Response> handle_get_account(std::string address, QuerySources sources,
                                                 runtime::Duration lock_timeout) {
  VLOG_INFO(kApiLogTarget, "📡 Fetching account data for: {}", address);
  auto slot = account_latest_slot(sources);
  if (!slot) co_return unhandled_rejection_reply();
  StoredAccount account{0, address, std::nullopt};
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  Result<StoredAccount> stored = Err(std::string("❌ Column family 'accounts' not found"));
  if (db) {
    const std::string path = sources.appendvec_path ? sources.appendvec_path(*slot) : std::string();
    auto job = [db, address, path, s = *slot] { return read_stored_account(*db, address, path, s); };
    stored = co_await runtime::run_blocking(std::move(job));
  }
  if (stored) {
    account = std::move(*stored);
  } else {
    VLOG_WARN(kApiLogTarget, "⚠️ Account not found in storage: {} ({})", address, stored.error());
  }
  bool timed_out = false;
  auto memory = co_await memory_balance(sources, address, lock_timeout, timed_out);
  if (timed_out) {
    VLOG_WARN(kApiLogTarget, "⚠️ [/account] Blockchain lock >200ms");
  } else if (memory && *memory != account.balance) {
    VLOG_TRACE(kApiLogTarget, "🔄 API Overlay: Account balance override for {} (DB: {} -> RAM: {})", address,
               u128_to_string(account.balance), u128_to_string(*memory));
    account.balance = *memory;
  }
  // Written in the record's own key order: balance, public_key, metadata.
  std::string body = "{\"balance\":" + u128_to_string(account.balance) + ",\"public_key\":";
  body += dump_reply_value(json(account.public_key));
  body += ",\"metadata\":";
  if (account.metadata) {
    json bytes = json::array();
    for (auto b : *account.metadata) bytes.push_back(b);
    body += bytes.dump();
  } else {
    body += "null";
  }
  body += "}";
  co_return http::Response::json(std::move(body));
}

void add_account_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources) {
  using std::chrono::milliseconds;
  handlers.try_emplace("GET /balance/{address}", [sources](const http::Request&, const http::PathParams& p) {
    return handle_get_balance(p.at(0), sources, milliseconds(2000));
  });
  handlers.try_emplace("GET /account/{address}", [sources](const http::Request&, const http::PathParams& p) {
    return handle_get_account(p.at(0), sources, milliseconds(200));
  });
}

}  // namespace velta::api
