#pragma once
// Block-shaped records outside the main chain: each shard's blocks and tip in shard_blocks,
// and prefix scans of the enterprise family. Writes log their failures and return; reads
// degrade to "absent". All calls block.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/compact.hpp"
#include "storage/store.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::storage {

// A shard's block as stored (compact encoding, fields in this order).
struct ShardBlock {
  std::uint16_t shard_id = 0;
  std::uint64_t height = 0;
  std::uint64_t slot = 0;
  std::string parent_hash;
  std::string block_hash;
  std::string state_root;
  std::string exec_digest;
  std::uint64_t tx_count = 0;
  std::vector<transaction::Transaction> transactions;

  bool operator==(const ShardBlock&) const = default;
};

template <class V, codec::RecordOf<ShardBlock> T>
void compact_fields(V& v, T& b) {
  v(b.shard_id, b.height, b.slot, b.parent_hash, b.block_hash, b.state_root, b.exec_digest, b.tx_count,
    b.transactions);
}

// be2(shard) be8(height): 10 bytes.
std::array<std::uint8_t, 10> shard_block_key(std::uint16_t shard, std::uint64_t height);
// "tip" be2(shard): 5 bytes.
std::array<std::uint8_t, 5> shard_tip_key(std::uint16_t shard);

// Writes the block, then (a second write) the shard's tip = be8(height). Errors are logged:
// "[store_shard_block] serialize error: {}", "[store_shard_block] write error: {}" (the tip is
// then left as it was); a failed tip write is not reported. No family: nothing happens.
void store_shard_block(Store& db, const ShardBlock& block);

// The stored tip height; 0 when missing, unreadable or not 8 bytes.
std::uint64_t read_shard_tip(const Store& db, std::uint16_t shard);
std::optional<ShardBlock> read_shard_block(const Store& db, std::uint16_t shard, std::uint64_t height);

// The enterprise rows whose key starts with `prefix`, in key order; stops at the first
// iterator error with what it had.
std::vector<std::pair<Bytes, Bytes>> scan_enterprise_prefix(const Store& db, ByteView prefix);

}  // namespace velta::storage
