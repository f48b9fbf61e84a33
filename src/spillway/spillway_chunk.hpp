#pragma once
// One streamed piece of a block on the Spillway mesh, and its compact form (143 bytes
// plus the data). The signature travels as a counted byte string whose count must be 64.
#include <array>
#include <cstdint>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::spillway {

struct SpillwayChunk {
  std::uint64_t slot = 0;
  Hash32 block_hash{};
  std::uint16_t chunk_index = 0;
  std::uint16_t total_chunks = 0;
  Bytes data;
  std::uint16_t recovery_index = 0;
  std::array<std::uint8_t, 64> signature{};
  std::uint64_t origin_timestamp_ms = 0;
  std::uint8_t ttl = 0;
  std::uint64_t original_data_len = 0;
  bool operator==(const SpillwayChunk&) const = default;
};
template <class V, codec::RecordOf<SpillwayChunk> T>
void compact_fields(V& v, T& x) {
  v(x.slot, x.block_hash, x.chunk_index, x.total_chunks, x.data, x.recovery_index,
    codec::counted_array<64>(x.signature, "expected 64 bytes for signature"), x.origin_timestamp_ms, x.ttl,
    x.original_data_len);
}

}  // namespace velta::spillway
