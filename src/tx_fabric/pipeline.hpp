#pragma once
// Peer transactions into ingress: the signature pre-check, the full rule check, enterprise
// screening, the duplicate probe and ingress with a bounded retry; and the block builder's
// take from the fabric.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {

inline constexpr int kPipelineAttempts = 3;

struct PipelineServices {
  std::function<std::shared_ptr<RuridaZeze>()> ingress;
  std::function<Status(const transaction::Transaction&)> verify_tx_signature;
  // The full rule check; the error is its reason text.
  std::function<runtime::Task<Status>(transaction::Transaction)> validate_transaction;
  // Sender and recipient; a blocking reason or nothing.
  std::function<std::optional<std::string>(const std::string&, const std::string&)> screen_recipient;
  // Sender, recipient, amount; the violations (pairs of texts), empty when none.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string&, const std::string&, u128)>
      check_signing_policy;
  // Ingress; empty: the handle's submit_transaction with the plain options.
  std::function<runtime::Task<AdmissionResult<transaction::Transaction>>(transaction::Transaction)> submit;
  runtime::Duration retry_pause = std::chrono::milliseconds(100);
};

// The node's: the process ingress handle; verify_tx_signature; the full rule check over the
// node's database, chain state and ingress; screening and signing policy without records, so
// nothing is blocked.
PipelineServices process_pipeline_services();

// Success, or the variant and text of the first failing step.
runtime::Task<Result<void, blockchain::BlockchainError>> submit_to_pipeline(
    transaction::Transaction tx, std::string source, std::shared_ptr<const PipelineServices> services);
// The strict canonical limits first, then submit_to_pipeline as "GENERIC_PROCESSOR".
runtime::Task<Result<void, blockchain::BlockchainError>> route_transaction(
    transaction::Transaction tx, std::shared_ptr<const PipelineServices> services);

// Up to `n` transactions from the fabric lanes for a block. Without the ingress handle (a
// start-up ordering fault) the take is empty and an error line says so.
std::vector<transaction::Transaction> take_block_transactions(RuridaZeze* ingress, std::uint64_t n);
std::vector<transaction::Transaction> take_block_transactions(std::uint64_t n);

}  // namespace velta::tx_fabric
