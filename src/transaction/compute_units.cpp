#include "transaction/compute_units.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/core.h>

#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"
#include "evm/raw_tx.hpp"
#include "util/saturating.hpp"

namespace velta::transaction {
namespace {

std::uint64_t cu_floor(const Transaction& tx) {
  switch (tx.transaction_type) {
    case TransactionType::Transfer:
      return kTransferFloor;
    case TransactionType::Vote:
      return kVoteFloor;
    case TransactionType::ContractDeploy:
      return tx.wasm ? util::saturating_add(kContractFloor, tx.wasm->size()) : kContractFloor;
    case TransactionType::ContractCall:
      return tx.vote_data ? util::saturating_add(kContractFloor, tx.vote_data->size()) : kContractFloor;
    case TransactionType::TokenOp: {
      if (!tx.token_op) return kTokenOpFloor;
      std::uint64_t len = tx.token_op->size();
      std::uint64_t tenfold =
          len > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max() : len * 10;
      return util::saturating_add(kTokenOpFloor, tenfold);
    }
    default:
      return kStakingFloor;
  }
}

// Step 2 of the rule: requested units bounded by the per-transaction ceiling, at least the floor.
std::uint64_t cu_base(const Transaction& tx) {
  return std::max(std::min(tx.compute_units, kMaxComputeUnitsPerTx), cu_floor(tx));
}

bool cu_is_evm(const Transaction& tx) {
  return tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract;
}

Result<contract::TokenInstruction> cu_decode_token_op(const Transaction& tx) {
  if (!tx.token_op) return Err("TokenOp: missing token_op payload");
  const auto& payload = *tx.token_op;
  if (payload.empty() || payload.size() > kTokenOpPayloadMax) {
    return Err(fmt::format("TokenOp: payload size {} out of range [1, {}]", payload.size(), kTokenOpPayloadMax));
  }
  auto decoded = codec::compact_decode<contract::TokenInstruction>(payload);
  if (!decoded) return Err(fmt::format("TokenOp: invalid payload: {}", decoded.error().message));
  return std::move(*decoded);
}

}  // namespace

Result<std::uint64_t> required_compute_units(const Transaction& tx) {
  if (cu_is_evm(tx)) return kEvmRequiredUnits;
  std::uint64_t units = cu_base(tx);
  if (tx.transaction_type == TransactionType::TokenOp) {
    auto instruction = cu_decode_token_op(tx);
    if (!instruction) return Err(std::move(instruction).error());
    if (std::holds_alternative<contract::token::InitializeMint>(*instruction) ||
        std::holds_alternative<contract::token::CreateToken>(*instruction)) {
      units = util::saturating_add(units, kMintCreationSurcharge);
    }
  }
  return units;
}

std::uint64_t evm_compute_units(const Transaction& tx) {
  if (!tx.token_op) return kEvmGasBound;
  const auto gas = evm::parse_evm_tx_payload(*tx.token_op);
  return gas ? std::clamp<std::uint64_t>(*gas, 1, kEvmGasBound) : kEvmGasBound;
}

std::uint64_t compute_unit_estimate(const Transaction& tx) {
  if (cu_is_evm(tx)) return evm_compute_units(tx);
  return cu_base(tx);
}

FeeRequirement fee_requirement(const Transaction& tx) {
  FeeRequirement r;
  auto required = required_compute_units(tx);
  r.need = required ? *required : std::numeric_limits<std::uint64_t>::max();
  r.dynamic = cu_is_evm(tx) ? 0 : compute_unit_estimate(tx);
  r.legacy = r.need > r.dynamic ? r.need - r.dynamic : 0;
  return r;
}

}  // namespace velta::transaction
