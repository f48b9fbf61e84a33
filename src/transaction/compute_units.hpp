#pragma once
// Compute-unit rules: the deterministic minimum fee of a transaction and the estimate of
// the units it will use.
#include <cstdint>

#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::transaction {

inline constexpr std::uint64_t kMaxComputeUnitsPerTx = 4'000'000;
inline constexpr std::uint64_t kMintCreationSurcharge = 10'000'000'000;
inline constexpr std::uint64_t kEvmGasBound = 30'000'000;
inline constexpr std::size_t kTokenOpPayloadMax = 16'384;

// Units floor per type (EvmTransfer and EvmContract need a flat 5,000 instead).
inline constexpr std::uint64_t kTransferFloor = 5'000;
inline constexpr std::uint64_t kVoteFloor = 10'000;
inline constexpr std::uint64_t kContractFloor = 500'000;
inline constexpr std::uint64_t kTokenOpFloor = 25'000;
inline constexpr std::uint64_t kStakingFloor = 25'000;
inline constexpr std::uint64_t kEvmRequiredUnits = 5'000;

// The deterministic minimum fee: max(min(compute_units, 4,000,000), the type's floor),
// plus 10,000,000,000 for a TokenOp that creates a mint. A TokenOp whose payload is
// missing, out of size or undecodable answers that error.
Result<std::uint64_t> required_compute_units(const Transaction& tx);

// The units an EvmTransfer or EvmContract counts: the gas limit of the raw EVM transaction in
// `token_op` clamped to [1, 30,000,000]; 30,000,000 when there is none or it does not decode.
std::uint64_t evm_compute_units(const Transaction& tx);

// The units a transaction is expected to use: the rule above without the TokenOp
// surcharge; for EvmTransfer and EvmContract evm_compute_units.
std::uint64_t compute_unit_estimate(const Transaction& tx);

// The fee a transaction must offer, one tessel per required unit, and its two parts:
// `need` is required_compute_units (the largest u64 when that fails); `dynamic` the
// estimate (0 for EvmTransfer and EvmContract); `legacy` what `need` adds to it (0 when
// the estimate is larger).
struct FeeRequirement {
  std::uint64_t need = 0;
  std::uint64_t dynamic = 0;
  std::uint64_t legacy = 0;
};
FeeRequirement fee_requirement(const Transaction& tx);

}  // namespace velta::transaction
