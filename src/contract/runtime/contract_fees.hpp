#pragma once
// Contract addresses, execution fees and the time a contract sees.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::contract {

struct FeeParams {
  std::uint64_t base = 0;
  std::uint64_t per_kb = 0;
  std::uint64_t per_ms = 0;
};
// What every contract call pays: 15 + 2 per started KiB of code with a 1 ms duration.
inline constexpr FeeParams kContractFeeParams{10, 2, 5};

// base + time_ms × per_ms + size_kb × per_kb in wrapping 64-bit arithmetic, where time_ms is
// seconds × 1000 + nanoseconds / 1,000,000. Logs the calculation.
std::uint64_t contract_fee(const FeeParams& params, std::uint64_t seconds, std::uint32_t nanoseconds,
                           std::uint64_t size_kb);

// Base58 of BLAKE3("velta:v1:contract:" || from || ":" || transaction hash of the transaction
// with `to` emptied || ":" || the first 256 bytes of the code).
std::string derive_contract_address(const transaction::Transaction& tx, ByteView code);

// The genesis time in microseconds of the compiled-in network ("block"."timestamp", else
// "genesis_time" in seconds). Files and the environment do not change it.
std::optional<std::uint64_t> canonical_genesis_time_us();

// (slot, (slot × slot length in ms + genesis ms) / 1000) for a genesis time in microseconds.
// Errors: "WASM execution requires a canonical genesis timestamp", "WASM execution timestamp
// overflow at slot {}".
Result<std::pair<std::uint64_t, std::uint64_t>> execution_timestamp_at(std::uint64_t slot,
                                                                       std::optional<std::uint64_t> genesis_us,
                                                                       std::uint64_t slot_ms);
// The same with the compiled-in genesis time and the node's slot length.
Result<std::pair<std::uint64_t, std::uint64_t>> contract_execution_timestamp(std::uint64_t slot);
inline Result<std::pair<std::uint64_t, std::uint64_t>> wasm_execution_timestamp(std::uint64_t slot) {
  return contract_execution_timestamp(slot);
}

}  // namespace velta::contract
