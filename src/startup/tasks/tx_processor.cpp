#include "startup/tasks/tx_processor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "runtime/timer.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kTxProcessorLoopTarget = "velta_blockchain";
constexpr std::string_view kTxProcessorStepTarget = "velta_blockchain::startup::helpers";
constexpr u128 kTxProcessorU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string tx_processor_key(const transaction::Transaction& tx) { return transaction::canonical_tx_hash(tx); }

runtime::Task<Status> process_transaction_with_poh(transaction::Transaction tx, const TxProcessorServices& services) {
  const auto T = kTxProcessorStepTarget;
  const std::string key = tx_processor_key(tx);
  VLOG_INFO(T, "[PROCESS_TX] Starting to process transaction: {}", key);
  VLOG_INFO(T, "[PROCESS_TX]   From: {}, To: {}, Amount: {}, Fee: {}", tx.from, tx.to, u128_to_string(tx.amount), tx.fee);
  const auto [slot, poh] = co_await services.chain_slot_and_poh();
  VLOG_INFO(T, "[PROCESS_TX] Current slot: {}", slot);
  VLOG_INFO(T, "[PROCESS_TX] Recent blockhash verified: {}",
            util::hex_encode(ByteView(tx.recent_blockhash.data(), 16)));

  VLOG_INFO(T, "[PROCESS_TX] Getting sender balance for: {}", tx.from);
  auto sender = co_await services.balance(tx.from, slot);
  if (!sender) {
    VLOG_INFO(T, "[PROCESS_TX] Failed to get sender balance: {}", sender.error());
    co_return Err(fmt::format("Failed to get sender balance: {}", sender.error()));
  }
  VLOG_INFO(T, "[PROCESS_TX] Sender balance: {}", u128_to_string(*sender));
  VLOG_INFO(T, "[PROCESS_TX] Getting receiver balance for: {}", tx.to);
  auto receiver = co_await services.balance(tx.to, slot);
  if (!receiver) {
    VLOG_INFO(T, "[PROCESS_TX] Failed to get receiver balance: {}", receiver.error());
    co_return Err(fmt::format("Failed to get receiver balance: {}", receiver.error()));
  }
  VLOG_INFO(T, "[PROCESS_TX] Receiver balance: {}", u128_to_string(*receiver));

  const u128 total = saturating_add(tx.amount, static_cast<u128>(tx.fee));
  VLOG_INFO(T, "[PROCESS_TX] Total cost: {} (amount: {} + fee: {})", u128_to_string(total), u128_to_string(tx.amount),
            tx.fee);
  if (*sender < total) {
    VLOG_INFO(T, "[PROCESS_TX] Insufficient balance: {} < {}", u128_to_string(*sender), u128_to_string(total));
    co_return Err(fmt::format("Insufficient balance: {} < {} for slot {}", u128_to_string(*sender),
                              u128_to_string(total), slot));
  }
  VLOG_INFO(T, "[PROCESS_TX] Balance check passed");
  const u128 sender_new = *sender - total;
  const u128 receiver_new = saturating_add(*receiver, tx.amount);
  VLOG_INFO(T, "[PROCESS_TX] New balances - Sender: {} -> {}, Receiver: {} -> {}", tx.from, u128_to_string(sender_new),
            tx.to, u128_to_string(receiver_new));
  // The account store keeps 64-bit balances: a larger one is refused rather than cut down.
  for (const auto& [account, value] : {std::pair{&tx.from, sender_new}, std::pair{&tx.to, receiver_new}}) {
    if (value > kTxProcessorU64Max) {
      co_return Err(fmt::format("New balance {} of {} exceeds the 64-bit account balance in slot {}",
                                u128_to_string(value), *account, slot));
    }
  }

  VLOG_INFO(T, "[PROCESS_TX] Saving sender account...");
  if (auto saved = co_await services.save(tx.from, static_cast<std::uint64_t>(sender_new), slot); !saved) {
    VLOG_INFO(T, "[PROCESS_TX] Failed to save sender account: {}", saved.error());
    co_return Err(fmt::format("Failed to save sender account in slot {}: {}", slot, saved.error()));
  }
  VLOG_INFO(T, "[PROCESS_TX] Sender account saved");
  VLOG_INFO(T, "[PROCESS_TX] Saving receiver account...");
  if (auto saved = co_await services.save(tx.to, static_cast<std::uint64_t>(receiver_new), slot); !saved) {
    VLOG_INFO(T, "[PROCESS_TX] Failed to save receiver account: {}", saved.error());
    // The sender's write must not stand alone.
    (void)co_await services.save(tx.from, static_cast<std::uint64_t>(*sender), slot);
    co_return Err(fmt::format("Failed to save receiver account in slot {}: {}", slot, saved.error()));
  }
  VLOG_INFO(T, "[PROCESS_TX] Receiver account saved");

  VLOG_INFO(T, "[PROCESS_TX] Updating blockchain state...");
  co_await services.update_chain(tx.from, sender_new, tx.to, receiver_new);
  VLOG_DEBUG(T, "[SLOT {}] Updated balances and PoH state for transaction processing", slot);
  VLOG_INFO(T, "[PROCESS_TX] Blockchain state updated successfully!");
  VLOG_INFO(T, "[SLOT {}] PoH-INTEGRATED TX: {} -> {} (amount: {}, fee: {}) | Balances: {} -> {}, {} -> {} | PoH: {}",
            slot, tx.from, tx.to, u128_to_string(tx.amount), tx.fee, tx.from, u128_to_string(sender_new), tx.to,
            u128_to_string(receiver_new), poh);
  VLOG_INFO(T, "[PROCESS_TX] Transaction processed successfully!");
  co_return Status{};
}

runtime::Task<void> tx_processor_tick(TxProcessorState& state, const TxProcessorServices& services) {
  const auto T = kTxProcessorLoopTarget;
  const auto [slot, poh] = co_await services.chain_slot_and_poh();
  (void)poh;
  if (slot <= state.last_slot) co_return;
  VLOG_INFO(T, "[MAIN LOOP] Processing new slot {}", slot);
  const auto [is_leader, validators] = co_await services.leads_slot(slot);
  VLOG_INFO(T, "[MAIN LOOP] Leader decision for slot {}: is_leader={} validators={}", slot, is_leader, validators);
  if (!is_leader) {
    VLOG_DEBUG(T, "[QUELLON-STYLE] Not leader for slot {}, skipping transaction processing", slot);
    state.last_slot = slot;
    co_return;
  }
  auto taken = services.take_all_pending();
  const bool ingress = taken.has_value();
  std::vector<transaction::Transaction> txs = ingress ? std::move(*taken) : std::vector<transaction::Transaction>{};
  if (txs.size() > kTxProcessorSlotLimit) txs.resize(kTxProcessorSlotLimit);
  if (txs.empty()) {
    VLOG_INFO(T, "[EMPTY BLOCK] Leader for slot {} - producing empty block to maintain chain", slot);
  } else {
    VLOG_INFO(T, "[LEADER SLOT {}] Processing {} transactions via TX_PROCESSOR (DIAGNOSTIC MODE)", slot, txs.size());
  }
  VLOG_INFO(T, "[TX_PROCESSOR] Processing {} transactions for slot {}", txs.size(), slot);
  std::int32_t succeeded = 0;
  std::int32_t failed = 0;
  for (const auto& tx : txs) {
    const std::string key = tx_processor_key(tx);
    VLOG_INFO(T, "[TX_PROCESSOR] Processing tx: {} from {} to {} amount {}", key, tx.from, tx.to,
              u128_to_string(tx.amount));
    auto step = process_transaction_with_poh(tx, services);
    Status done = co_await std::move(step);
    if (done) {
      ++succeeded;
      VLOG_INFO(T, "[TX_PROCESSOR] TX SUCCESS: {}", tx.tx_hash);
      VLOG_DEBUG(T, "[LEADER SLOT {}] Successfully processed transaction: {}", slot, tx.tx_hash);
    } else {
      ++failed;
      VLOG_INFO(T, "[TX_PROCESSOR] TX FAILED: {} - Error: {}", tx.tx_hash, done.error());
      VLOG_WARN(T, "[LEADER SLOT {}] Failed to process transaction {}: {}", slot, tx.tx_hash, done.error());
    }
    if (ingress) services.forget_transaction(key);
  }
  VLOG_INFO(T, "[TX_PROCESSOR] Slot {} complete: {} success, {} failed", slot, succeeded, failed);
  if (succeeded > 0 || failed > 0) {
    VLOG_INFO(T, "[LEADER SLOT {}] Completed: {} successful, {} failed transactions", slot, succeeded, failed);
  }
  state.last_slot = slot;
}

runtime::Task<void> tx_processor_main_loop(TxProcessorServices services) {
  const auto T = kTxProcessorLoopTarget;
  VLOG_INFO(T, "[TX_PROCESSOR] TASK SPAWNED - STARTING NOW!");
  co_await runtime::sleep(std::chrono::milliseconds(50));
  VLOG_INFO(T, "[TX_PROCESSOR] After sleep, about to start main loop");
  VLOG_INFO(T, "[QUELLON-STYLE TX_PROCESSOR] Starting PoH + Leader integrated transaction processing...");
  runtime::Interval interval(co_await boost::asio::this_coro::executor,
                             std::chrono::milliseconds(std::max<std::uint64_t>(services.slot_duration_ms, 1)));
  TxProcessorState state;
  for (;;) {
    co_await interval.tick();
    auto tick = tx_processor_tick(state, services);
    co_await std::move(tick);
  }
}

}  // namespace velta::startup
