#pragma once
// Block bytes in their stored and relayed forms, and the one decoder that reads them all.
//
// Compact version-4 block form (integers unsigned little-endian):
//   0       8   magic "VLBLKV4C"
//   8       4   H, the header length
//   12      H   the block in its compact record form with an empty transaction list
//   12+H    4   N, the transaction count
//   16+H    ..  N entries: tag (1 byte: 0 = compact transaction form plus signature,
//               1 = compact Transaction record), L (4 bytes), L body bytes
// Bytes after the N-th entry are ignored.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "codec/compact.hpp"
#include "json/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::array<std::uint8_t, 8> kCompactBlockMagic = {'V', 'L', 'B', 'L', 'K', 'V', '4', 'C'};

// Writes the version-4 form; fails only when the header or a tag-1 transaction does not
// encode ("compact-block header: {}", "compact-block tx: {}").
Result<Bytes> encode_compact_stored_block(const Block& block);
// Reads the version-4 form; the first failing check names the fault.
Result<Block> decode_compact_stored_block(ByteView bytes);

inline Result<Bytes> encode_block_v4(const Block& block) { return encode_compact_stored_block(block); }
inline Result<Block> decode_block_v4(ByteView bytes) { return decode_compact_stored_block(bytes); }

// Every holder of block bytes goes through here: the version-4 form when the input starts
// with its magic (no fallback on failure), else the compact Block record, else the
// compact BlockV1 record (whose error is the one returned).
codec::CompactResult<Block> decode_stored_block(ByteView bytes);

// True when VELTA_COMPACT_BLOCK_WIRE is "1" or "true" in any letter case; read each call.
bool compact_block_wire_enabled();
// The bytes that represent a block in shreds, Spillway streams and HTTP block relay.
Result<Bytes> encode_block_bytes(const Block& block);

// The legacy stored block that ledger reads still accept; its transactions are JSON texts.
struct StoredBlock {
  std::uint64_t index = 0;
  std::string previous_hash;
  std::uint64_t timestamp = 0;
  std::vector<std::string> transactions;
  std::string hash;
  std::string parent_hash;
  std::uint64_t difficulty = 0;
  std::optional<std::uint32_t> tick_count;
  std::string poh;
  std::string signature;
  std::uint64_t slot = 0;
  std::optional<std::string> state_root;
  std::string leader_pubkey;
  std::string validator;
  std::string tx_root;

  bool operator==(const StoredBlock&) const = default;
};

template <class V, codec::RecordOf<StoredBlock> T>
void compact_fields(V& v, T& b) {
  v(b.index, b.previous_hash, b.timestamp, b.transactions, b.hash, b.parent_hash, b.difficulty, b.tick_count,
    b.poh, b.signature, b.slot, b.state_root, b.leader_pubkey, b.validator, b.tx_root);
}

codec::CompactResult<StoredBlock> decode_legacy_stored_block(ByteView bytes);

// The JSON form: the object keyed by the 15 field names (`tick_count` and `state_root` may
// be left out or null) or the array of exactly the 15 values; only whitespace around it.
json::JResult<StoredBlock> deserialize_stored_block_json(ByteView bytes);
std::string serialize_stored_block_json(const StoredBlock& block);

// A legacy block turned into a Block. Transaction texts that do not read as a transaction's
// JSON form are left out and counted; a block with dropped transactions is not a complete
// body.
struct LegacyBlock {
  Block block;
  std::size_t dropped_transactions = 0;

  bool complete() const { return dropped_transactions == 0; }
};

// `tick_count` absent becomes 1; the anchor, the group offsets and the VRF proof are
// absent and the block is no snapshot stub. Dropped transactions are logged.
LegacyBlock stored_block_into_block(StoredBlock stored);

// The order in which ledger reads try stored bytes: decode_stored_block, then the compact
// StoredBlock, then the JSON StoredBlock. When every form fails the error is that of
// decode_stored_block.
codec::CompactResult<LegacyBlock> decode_ledger_block(ByteView bytes);

}  // namespace velta::blockchain

VELTA_COMPACT_EXTERN(::velta::blockchain::StoredBlock)
