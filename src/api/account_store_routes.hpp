#pragma once
// Routes over the whole account store and its per-slot records:
//   GET /accounts: every stored account with the chain's in-memory balances laid over it,
//     bounded at 5 s (the scan permit, the scan and the overlay together); always 200.
//   GET /balances: the genesis accounts and the in-memory accounts with their balances at the
//     latest slot, paged by `limit` and `offset`, in key order.
//   GET /account/{address}/history?slot=N: the record written for the address at exactly
//     that slot, its digest checked.
// The store scans run behind the whole-store scan permits; blocking reads run on the pool.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account/account_data.hpp"
#include "account/append_vec.hpp"
#include "api/query_sources.hpp"
#include "genesis/genesis.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::api {

inline constexpr auto kAccountsRouteBound = std::chrono::seconds(5);

// Opens a slot's account file for reading (blocking); nullptr when the slot has none.
using SlotFileOpener = std::function<account::FileResult<std::shared_ptr<account::AppendVec>>(std::uint64_t slot)>;

// The account recorded for `key` at exactly `slot`: its offset record "slot_{slot}_{key}" in
// `appendvec_offsets`, the bytes it points at in the slot's account file, their digest checked.
// The file is found by the slot number alone. Blocking.
Result<account::AccountRaw> read_account_at_slot(const storage::Database& db, const std::string& key,
                                                 std::uint64_t slot, const SlotFileOpener& open_slot_file);
// The process's opener: the account store's open handles, else the slot's file opened read-only.
SlotFileOpener process_slot_file_opener();

// The one `slot` of a history query (optional '+', decimal, at most 2^64-1); nothing when it is
// missing, unreadable or given twice.
std::optional<std::uint64_t> history_query_slot(std::string_view query);
// Refuses a history request whose query has no readable `slot` (400 "Invalid query string").
http::Guard account_history_query_guard();

runtime::Task<http::Response> handle_account_history(QuerySources sources, SlotFileOpener open_slot_file,
                                                     std::string address, std::string query);

runtime::Task<http::Response> handle_accounts(QuerySources sources, std::string query,
                                              runtime::Duration bound = kAccountsRouteBound);

// What /balances lists beside the balances it looks up.
struct BalanceListingSources {
  std::function<std::vector<genesis::GenesisAccount>()> genesis_accounts;  // the built-in genesis
  std::function<std::vector<std::string>()> account_keys;                  // the keys of ACCOUNTS
  static BalanceListingSources process();
};

runtime::Task<http::Response> handle_balances(QuerySources sources, BalanceListingSources listing, std::string query);

// Adds "GET /accounts", "GET /balances" and "GET /account/{address}/history"; keeps a handler
// already given.
void add_account_store_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
