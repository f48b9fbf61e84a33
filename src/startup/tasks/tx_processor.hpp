#pragma once
// The diagnostic transaction processor: once per new slot that this node leads, it takes every
// transaction the fabric holds and applies each as a plain transfer to the account store and the
// chain state's balance overlay, logging every step. It builds no block. Off unless
// ENABLE_TX_PROCESSOR enables it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::startup {

// At most this many transactions are processed per slot; the rest taken are dropped.
inline constexpr std::size_t kTxProcessorSlotLimit = 50'000;

struct TxProcessorServices {
  // The chain state's current slot and proof-of-history counter, under its read lock.
  std::function<runtime::Task<std::pair<std::uint64_t, std::uint64_t>>()> chain_slot_and_poh;
  // Whether this node leads the slot (the leader rule over the current validator set), and the
  // number of validators it looked at.
  std::function<runtime::Task<std::pair<bool, std::size_t>>(std::uint64_t slot)> leads_slot;
  // Everything pending in the fabric, or none when the ingress is not running.
  std::function<std::optional<std::vector<transaction::Transaction>>()> take_all_pending;
  // Drops the fabric's entries under the key text.
  std::function<void(const std::string& key)> forget_transaction;
  std::function<runtime::Task<Result<u128, std::string>>(std::string account, std::uint64_t slot)> balance;
  std::function<runtime::Task<Status>(std::string account, std::uint64_t balance, std::uint64_t slot)> save;
  // Sets both balances in the chain state's overlay and counts one processed transaction.
  std::function<runtime::Task<void>(std::string sender, u128 sender_balance, std::string receiver,
                                    u128 receiver_balance)>
      update_chain;
  std::uint64_t slot_duration_ms = 400;
};

// The state between ticks: the last slot handled.
struct TxProcessorState {
  std::uint64_t last_slot = 0;
};

// The key text under which the fabric keeps the transaction.
std::string tx_processor_key(const transaction::Transaction& tx);

// One transfer: balance checks, both saves (a failed receiver save restores the sender), the
// chain overlay. The error text on failure.
runtime::Task<Status> process_transaction_with_poh(transaction::Transaction tx, const TxProcessorServices& services);

// One timer tick: does nothing unless the chain's slot moved past the last one handled.
runtime::Task<void> tx_processor_tick(TxProcessorState& state, const TxProcessorServices& services);

// The task body: a tick per slot duration, the first at once; runs until cancelled.
runtime::Task<void> tx_processor_main_loop(TxProcessorServices services);

}  // namespace velta::startup
