#include "api/query_sources.hpp"

#include "account/balance_lookup.hpp"
#include "account/slot_account_files.hpp"
#include "account/total_supply.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "node/config_cache.hpp"

namespace velta::api {
namespace {

std::string query_file_error_text(const account::AccountFileError& e) {
  return e.cause.empty() ? e.message : e.message + ": " + e.cause;
}

}  // namespace

QuerySources QuerySources::process() {
  QuerySources s;
  s.chain = ChainSources::process();
  s.snapshot = [] { return read_api_snapshot(); };
  s.database = [] { return storage::global_database(); };
  s.ledger = [] { return blockchain::ultra_ledger_handle(); };
  s.proposed = [] { return &storage::PROPOSED_BLOCKS(); };
  s.local_finalized_marker = [] { return std::uint64_t{0}; };
  s.latest_slot = []() -> Result<std::uint64_t> {
    auto slot = account::read_latest_slot();
    if (!slot) return Err(query_file_error_text(slot.error()));
    return *slot;
  };
  s.account_balance = [](std::string address, std::uint64_t slot) -> runtime::Task<Result<u128>> {
    auto balance = co_await account::get_account_balance(std::move(address), slot, storage::global_database());
    if (!balance) co_return Err(query_file_error_text(balance.error()));
    co_return *balance;
  };
  s.appendvec_path = [](std::uint64_t slot) {
    return account::slot_appendvec_path(node::config_or_default(), slot);
  };
  return s;
}

}  // namespace velta::api
