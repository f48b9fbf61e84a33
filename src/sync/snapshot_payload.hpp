#pragma once
// The account-state snapshot payload (format 5) with its description and block history
// records, and their compact forms. Maps are ordered, so one state encodes to one byte
// sequence.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::sync {

struct SnapshotInfo {
  std::uint64_t block_height = 0;
  std::uint64_t slot = 0;
  std::uint64_t finalized_slot = 0;
  std::string latest_block_hash;
  std::uint64_t account_count = 0;
  u128 total_supply = 0;
  std::uint64_t snapshot_size_bytes = 0;
  std::uint64_t created_at = 0;
  std::string creator_node_id;
  std::string checksum;
  std::uint32_t format_version = 0;
  bool operator==(const SnapshotInfo&) const = default;
};
template <class V, codec::RecordOf<SnapshotInfo> T>
void compact_fields(V& v, T& x) {
  v(x.block_height, x.slot, x.finalized_slot, x.latest_block_hash, x.account_count, x.total_supply,
    x.snapshot_size_bytes, x.created_at, x.creator_node_id, x.checksum, x.format_version);
}

// One block of a snapshot's recent history.
struct SerializedBlock {
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  std::string hash;
  std::string previous_hash;
  std::string parent_hash;
  std::uint64_t timestamp = 0;
  std::string leader_pubkey;
  std::string validator;
  std::uint32_t tx_count = 0;
  std::vector<std::string> tx_hashes;
  std::string tx_root;
  std::uint64_t difficulty = 0;
  std::string poh;
  std::optional<Hash32> temporal_anchor_hash;
  std::optional<std::string> state_root;
  bool operator==(const SerializedBlock&) const = default;
};
template <class V, codec::RecordOf<SerializedBlock> T>
void compact_fields(V& v, T& x) {
  v(x.index, x.slot, x.hash, x.previous_hash, x.parent_hash, x.timestamp, x.leader_pubkey, x.validator, x.tx_count,
    x.tx_hashes, x.tx_root, x.difficulty, x.poh, x.temporal_anchor_hash, x.state_root);
}

// The history record of formats 1 to 4.
struct SerializedBlockV4 {
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  std::string hash;
  std::string previous_hash;
  std::string parent_hash;
  std::uint64_t timestamp = 0;
  std::string leader_pubkey;
  std::string validator;
  std::uint32_t tx_count = 0;
  std::optional<std::string> state_root;
  bool operator==(const SerializedBlockV4&) const = default;
};
template <class V, codec::RecordOf<SerializedBlockV4> T>
void compact_fields(V& v, T& x) {
  v(x.index, x.slot, x.hash, x.previous_hash, x.parent_hash, x.timestamp, x.leader_pubkey, x.validator, x.tx_count,
    x.state_root);
}

struct AccountStateSnapshot {
  SnapshotInfo metadata;
  std::map<std::string, u128> accounts;
  std::map<std::string, Bytes> validators;
  std::map<std::string, Bytes> stake_accounts;
  std::map<std::string, Bytes> vote_accounts;
  std::map<std::string, Bytes> state_anchors;
  std::vector<SerializedBlock> recent_blocks;  // newest first
  std::vector<std::string> permanent_tx_hashes;
  std::map<std::uint64_t, std::string> finalized_hashes;
  std::map<std::string, Bytes> account_storage;
  std::map<Bytes, Bytes> contract_kv;
  std::map<std::string, std::map<Bytes, Bytes>> evm_state;
  bool operator==(const AccountStateSnapshot&) const = default;
};
template <class V, codec::RecordOf<AccountStateSnapshot> T>
void compact_fields(V& v, T& x) {
  v(x.metadata, x.accounts, x.validators, x.stake_accounts, x.vote_accounts, x.state_anchors, x.recent_blocks,
    x.permanent_tx_hashes, x.finalized_hashes, x.account_storage, x.contract_kv, x.evm_state);
}

}  // namespace velta::sync
