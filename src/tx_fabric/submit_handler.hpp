#pragma once
// Single-transaction submission from the HTTP endpoint: the fixed order of admission checks
// in front of ingress, each answering with its status, code and message, and the reply of
// an accepted transaction.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "tx_fabric/submit_reply.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {

inline constexpr u128 kMaxSubmitAmount = 1'000'000'000'000'000;  // 10^15 tessel
// More pending transactions than this refuse a submission.
inline constexpr std::size_t kSubmitPendingLimit = 499'999;

// The compliance pre-flight of a Transfer.
struct CompliancePreflight {
  bool passed = true;
  bool sanctions_clear = true;
  bool kyc_sufficient = true;
  bool travel_rule_satisfied = true;
  std::vector<std::string> errors;
};

struct SubmitHandlerServices {
  std::function<std::shared_ptr<RuridaZeze>()> ingress;
  std::function<bool()> is_active_voting_validator;
  // Signature of EvmTransfer and EvmContract against their raw EVM transaction.
  std::function<Status(const transaction::Transaction&)> verify_evm_wrapper;
  // Pending transactions of the fabric.
  std::function<std::size_t(const TxFabric&)> pending_count;
  // Sender, recipient, amount, canonical hash.
  std::function<CompliancePreflight(const transaction::Transaction&, const std::string&)> compliance;
  // The sender's balance; a failed lookup answers 0.
  std::function<runtime::Task<u128>(std::string)> balance;
};

// The node's: the process ingress handle; the voting-validator test of this stand-in era (the
// "validator" role with voting not switched off); EVM wrappers refused; compliance that
// passes (no sanctions or KYC records, no travel-rule data); the balance cache, then the
// account stores at the current slot.
SubmitHandlerServices process_submit_handler_services();

// VELTA_FULLNODE_ACCEPT_TX when set, else VELTA_ENABLE_FULLNODE_TX_RELAY; read at each call.
bool fullnode_tx_policy();

struct RejectClass {
  std::uint16_t status;
  std::string_view code;
};
// The status and code of an admission refusal of `kind`.
RejectClass classify_reject(AdmissionError::Kind kind);

runtime::Task<SubmitReply> handle_submit_transaction(transaction::Transaction tx,
                                                     std::shared_ptr<const SubmitHandlerServices> services);
// A transaction stored by an earlier run, admitted again: the same checks as a submission,
// then the fabric, without storing it again and without broadcasting it. The error is the
// refusal's message.
runtime::Task<Status> readmit_stored_transaction(transaction::Transaction tx,
                                                 std::shared_ptr<const SubmitHandlerServices> services);
// The route's handler over `services` (the node's by default).
SubmitTransactionHandler make_submit_transaction_handler(
    std::shared_ptr<const SubmitHandlerServices> services =
        std::make_shared<const SubmitHandlerServices>(process_submit_handler_services()));

}  // namespace velta::tx_fabric
