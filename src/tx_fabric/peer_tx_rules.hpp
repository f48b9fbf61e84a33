#pragma once
// The full rule check of a transaction that a peer sent: structural limits, contract size,
// signature, fee, validity window, the sender's balance against what it spends plus what its
// pending transactions spend, then the rules of its type. The first failing step's reason
// text is the answer.
#include <cstddef>
#include <functional>
#include <memory>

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

// Success, or the reason text of the first failing step; nothing is written.
runtime::Task<Status> validate_transaction(transaction::Transaction tx,
                                           std::shared_ptr<const PeerTxRuleServices> services);

}  // namespace velta::tx_fabric
