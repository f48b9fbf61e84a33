#pragma once
// The chain's block record and its older layout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/temporal_anchor.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

using transaction::Transaction;

// Fields in declaration order; the order is the order of every encoding.
struct Block {
  std::uint64_t index = 0;
  std::string previous_hash;
  std::uint64_t timestamp = 0;
  std::vector<Transaction> transactions;
  std::string tx_root;
  std::string hash;
  std::uint64_t difficulty = 0;
  std::string poh;
  std::string signature;
  std::uint64_t slot = 0;
  std::string parent_hash;
  std::optional<std::string> state_root;
  std::string leader_pubkey;
  std::string validator;
  std::uint32_t tick_count = 0;
  std::optional<TemporalAnchor> temporal_anchor;
  std::optional<std::vector<std::uint64_t>> execution_group_offsets;
  bool is_snapshot_stub = false;
  std::optional<Bytes> vrf_proof;

  bool operator==(const Block&) const = default;
};

// Layout written before `vrf_proof` existed: the first 18 fields of Block.
struct BlockV1 {
  std::uint64_t index = 0;
  std::string previous_hash;
  std::uint64_t timestamp = 0;
  std::vector<Transaction> transactions;
  std::string tx_root;
  std::string hash;
  std::uint64_t difficulty = 0;
  std::string poh;
  std::string signature;
  std::uint64_t slot = 0;
  std::string parent_hash;
  std::optional<std::string> state_root;
  std::string leader_pubkey;
  std::string validator;
  std::uint32_t tick_count = 0;
  std::optional<TemporalAnchor> temporal_anchor;
  std::optional<std::vector<std::uint64_t>> execution_group_offsets;
  bool is_snapshot_stub = false;

  bool operator==(const BlockV1&) const = default;

  // Copies the 18 fields; `vrf_proof` stays absent.
  Block into_block() &&;
};

// A copy of every field of the block but its transactions, which are not copied at all.
Block block_without_transactions(const Block& block);

}  // namespace velta::blockchain
