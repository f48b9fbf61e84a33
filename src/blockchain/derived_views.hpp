#pragma once
// Small derived lists taken from blocks and transactions, and two start-up helpers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "crypto/ed25519.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct LineageEntry {
  std::string hash;
  std::string previous_hash;
  std::uint64_t slot = 0;

  bool operator==(const LineageEntry&) const = default;
};

// (hash, previous_hash, slot) of each block, in order.
std::vector<LineageEntry> block_lineage(std::span<const Block> blocks);

// transaction_id of each transaction, in order.
std::vector<std::string> transaction_ids(std::span<const Transaction> txs);

// One outcome per transaction of the block (nullopt: success). `signature_failures` holds,
// per transaction in order, the signature check's failure text or nothing. A failure text
// gives InvalidSignature with it; otherwise a transaction with last_valid_slot not 0 and
// below the block's slot gives Validation "Transaction expired: slot {} > {}". A
// transaction without a check result fails with Validation rather than passing unchecked.
std::vector<std::optional<BlockchainError>> transaction_precheck_outcomes(
    const Block& block, std::span<const std::optional<std::string>> signature_failures);

// The key pair of a key file's `keypair` array: exactly 64 integers 0 to 255 (seed, then
// public key), the public half matching the key derived from the seed. The bytes read are
// wiped before returning and never logged.
Result<crypto::Ed25519KeyPair> keypair_bytes_from_json(const nlohmann::json& array);

// Cuts at ',', ';' and ' ', trims Unicode white space from each piece, drops empty pieces.
std::vector<std::string> split_peer_list(std::string_view text);

}  // namespace velta::blockchain
