#pragma once
// GET /transaction/history/{address} (the snapshot's recent blocks, newest first, with a
// signature cursor), POST /rpc/getSignatureStatuses (two point reads per signature) and
// GET /total_supply (plain decimal digits).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_caches.hpp"
#include "api/api_snapshot.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::api {

struct HistorySources {
  // The status snapshot; nothing while it is unavailable.
  std::function<std::optional<ApiSnapshot>()> snapshot;
  std::function<std::shared_ptr<storage::Store>()> store;  // the main database
  // The accounts family's total, or its error; blocks.
  std::function<Result<u128>()> stored_supply;
  // The in-memory account map's total, busy entries left out.
  std::function<u128()> account_map_supply;

  static HistorySources process();
};

inline constexpr std::uint64_t kHistoryDefaultLimit = 50;

http::Response transaction_history_reply(const HistorySources& sources, const std::string& address,
                                         const std::map<std::string, std::string>& query);

// The statuses of `signatures` in order: "finalized" from confirmed_transactions (under the
// signature, or under the id transaction_index gives it), else "processed" from
// unconfirmed_transactions, else null. Blocks.
http::Response signature_statuses_reply(const storage::Store* db, const std::vector<std::string>& signatures);
runtime::Task<http::Response> handle_signature_statuses(HistorySources sources, std::string body);

runtime::Task<http::Response> handle_total_supply(HistorySources sources);

// The balances of `accounts`, each entry read only when its lock is free at once.
u128 account_map_total(const account::AccountMap& accounts);

// Adds the three routes; keeps a handler already given.
void add_history_route_handlers(std::map<std::string, http::Handler>& handlers, const HistorySources& sources);

}  // namespace velta::api
