#include "startup/tx_processor_start.hpp"

#include "account/account_save.hpp"
#include "account/balance_lookup.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/open_database.hpp"
#include "startup/startup_context.hpp"
#include "sync/slot_clock.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/streamline.hpp"
#include "vornic/leader.hpp"

namespace velta::startup {

TxProcessorServices node_tx_processor_services(const StartupContext& ctx) {
  TxProcessorServices s;
  auto chain = ctx.chain_state;
  const account::DatabaseHandle db = ctx.database->db;
  const vornic::LeaderKey own_key = ctx.node_keypair->public_key;
  // The chain state keeps no proof-of-history counter of its own: the line shows 0.
  s.chain_slot_and_poh = [chain]() -> runtime::Task<std::pair<std::uint64_t, std::uint64_t>> {
    auto guard = co_await chain->read();
    co_return std::pair<std::uint64_t, std::uint64_t>{guard->current_slot, 0};
  };
  s.leads_slot = [chain, own_key](std::uint64_t slot) -> runtime::Task<std::pair<bool, std::size_t>> {
    std::shared_ptr<const blockchain::ValidatorList> validators;
    {
      auto guard = co_await chain->read();
      validators = guard->leader_view->snapshot();
    }
    const auto decision = vornic::select_leader_for_slot(slot, validators->validators, own_key);
    co_return std::pair<bool, std::size_t>{decision.is_self, validators->validators.size()};
  };
  s.take_all_pending = []() -> std::optional<std::vector<transaction::Transaction>> {
    if (!tx_fabric::global_tx_fabric()) return std::nullopt;
    return tx_fabric::take_all_pending();
  };
  s.forget_transaction = [](const std::string& key) { (void)tx_fabric::forget_transaction(key); };
  s.balance = [db](std::string account, std::uint64_t slot) -> runtime::Task<Result<u128, std::string>> {
    auto lookup = account::get_account_balance(std::move(account), slot, db);
    auto found = co_await std::move(lookup);
    if (!found) co_return Err(found.error().to_string());
    co_return *found;
  };
  s.save = [db](std::string account, std::uint64_t balance, std::uint64_t slot) -> runtime::Task<Status> {
    auto saving = account::save_account(std::move(account), balance, std::nullopt, slot, db);
    auto saved = co_await std::move(saving);
    if (!saved) co_return Err(saved.error().to_string());
    co_return Status{};
  };
  s.update_chain = [chain](std::string sender, u128 sender_balance, std::string receiver,
                           u128 receiver_balance) -> runtime::Task<void> {
    auto guard = co_await chain->write();
    guard->balances[sender] = sender_balance;
    guard->balances[receiver] = receiver_balance;
    guard->processed_transactions += 1;
  };
  s.slot_duration_ms = sync::slot_duration_ms();
  return s;
}

}  // namespace velta::startup
