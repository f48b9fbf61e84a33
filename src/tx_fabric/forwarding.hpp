#pragma once
// What admission hands to the leader-forward engine: the forwarding records of one admitted
// transaction, and the engine's side of the hand-off.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/pre_validated_tx.hpp"

namespace velta::tx_fabric {

// An account text as a 32-byte key: "0x"/"0X" + hex gives its last 32 bytes right-aligned;
// anything else is base58 and gives its first 32 bytes left-aligned; all zeros when the
// text does not decode.
Hash32 account_key_32(std::string_view account);

// Critical above 9,999; High above 4,999; Elevated from 2,000; else Standard.
ForwardPriority forward_priority_for_fee(std::uint64_t fee);

// The transaction-derived fields of both records: tx_hash (hex, first 32 bytes, zero-padded;
// zero when not hex), from, to, amount (saturated), fee, timestamp, read and write sets
// (base58 entries, first 32 bytes, zero-padded; zero when not base58).
PreValidatedTx forwarding_base_record(const transaction::Transaction& tx);
// Held by this node while it leads: no tx_data, priority by fee, target_slot =
// engine_slot + 1, both times `now_ns`, signature verified.
PreValidatedTx hold_record(const transaction::Transaction& tx, std::uint64_t engine_slot, u128 now_ns);
// Sent to the leaders: tx_data = the compact encoding (empty when it fails); the engine fills
// the rest.
PreValidatedTx forward_record(const transaction::Transaction& tx);

// The leader-forward engine as admission sees it.
class LeaderForwardEngine {
 public:
  virtual ~LeaderForwardEngine() = default;
  // Whether this node leads the current slot.
  virtual bool is_leader() const = 0;
  virtual std::uint64_t current_slot() const = 0;
  // Keeps the record in the queue of its target slot.
  virtual runtime::Task<void> leader_forward_handoff(PreValidatedTx record) = 0;
  // Sends the record to the upcoming leaders; `signature` is for the log lines.
  virtual runtime::Task<void> leader_forward(PreValidatedTx record, std::string signature) = 0;
  // Sends an admitted batch to the upcoming leaders, then relays what they did not take.
  virtual runtime::Task<void> leader_forward_batch(std::vector<transaction::Transaction> txs) = 0;
};

}  // namespace velta::tx_fabric
