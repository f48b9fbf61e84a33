#pragma once
// The deterministic structural check of one transaction: canonical size, list sizes,
// compute units, payload sizes, a field rule per type, the TokenOp payload and its
// authority, and the consensus fee minimum.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/error.hpp"
#include "contract/token_instruction.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct TxCanonicalLimits {
  static constexpr std::uint64_t kMaxCanonicalSize = 393'216;
  static constexpr std::uint64_t kMaxAccountAccessEntries = 64;
  static constexpr std::uint64_t kMaxKvAccessEntries = 128;
  static constexpr std::uint64_t kMaxComputeUnits = 4'000'000;
  static constexpr std::uint64_t kMaxWasmText = 262'144;
  static constexpr std::uint64_t kMaxVoteData = 262'144;
  static constexpr std::uint64_t kMaxTokenOpPayload = 16'384;
  static constexpr std::uint64_t kMinDelegation = 1'000'000'000;
  static constexpr std::uint64_t kMaxCommissionBps = 10'000;
  static constexpr std::size_t kMaxExportName = 128;
};

// Length of the transaction's compact record encoding, computed from the field lengths.
std::uint64_t transaction_canonical_size(const transaction::Transaction& tx);

// Decodes to exactly 32 bytes with the base58 alphabet. Texts longer than 44 characters
// (the longest encoding of 32 bytes) are refused before decoding.
bool is_base58_pubkey(std::string_view text);

Result<contract::TokenInstruction, BlockchainError> parse_token_op_payload(const transaction::Transaction& tx);

// The account that must sign the instruction; none for CreateTokenAccount.
std::optional<std::string> token_instruction_authority(const contract::TokenInstruction& ix);

BlockchainStatus check_tx_canonical_limits(const transaction::Transaction& tx);

}  // namespace velta::blockchain
