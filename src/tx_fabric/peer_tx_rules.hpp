#pragma once
// The full rule check of a transaction that a peer sent: structural limits, contract size,
// signature, fee, validity window, the sender's balance against what it spends plus what its
// pending transactions spend, then the rules of its type. The first failing step's reason
// text is the answer.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}
namespace velta::blockchain {
class Blockchain;
}
namespace velta::runtime {
template <class T>
class RwLock;
}

namespace velta::tx_fabric {

// Longest `wasm` the check lets through.
inline constexpr std::size_t kPeerTxMaxContractCode = 524'288;

// EvmTransfer and EvmContract against their raw EVM transaction; every other type over its
// canonical signing form.
Status verify_tx_signature(const transaction::Transaction& tx);

struct PeerTxRuleServices {
  std::function<Status(const transaction::Transaction&)> verify_tx_signature;
  // The main database: anchor blocks by hash and the sender's account. Without it the
  // check refuses.
  std::function<std::shared_ptr<const storage::Database>()> database;
  // The chain handle (read lock awaited) and GLOBAL_BLOCKCHAIN_STATE (read only when its
  // lock is free at once); either may be absent.
  std::function<std::shared_ptr<runtime::RwLock<blockchain::Blockchain>>()> chain;
  std::function<std::shared_ptr<runtime::RwLock<blockchain::Blockchain>>()> global_chain;
  // The ingress whose fabric holds the sender's pending transactions; may be absent.
  std::function<std::shared_ptr<RuridaZeze>()> ingress;
};

// The node's: verify_tx_signature, GLOBAL_DATABASE, GLOBAL_BLOCKCHAIN_STATE (as both chain
// handles) and the process ingress handle.
PeerTxRuleServices process_peer_tx_rule_services();

// The last step: the rules of the transaction's type, the first failure's reason or nothing;
// a passing staking or token transaction logs a debug line after `label`. The structural
// limits that the check runs first already hold each of these rules or a stricter one.
std::optional<std::string> peer_tx_type_rule(const transaction::Transaction& tx, std::string_view label);

// Success, or the reason text of the first failing step; nothing is written.
runtime::Task<Status> validate_transaction(transaction::Transaction tx,
                                           std::shared_ptr<const PeerTxRuleServices> services);

}  // namespace velta::tx_fabric
