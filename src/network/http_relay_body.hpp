#pragma once
// The body of a block relay request: the block bytes as they are, or compressed:
//   0   4  "VLBZ"
//   4   1  version '1' (0x31)
//   5   8  length of the block bytes, u64 little-endian
//   13  .. one zstd frame of the block bytes (level 1)
// Both forms are bounded by kBlockRelayBodyLimit block bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::network {

inline constexpr std::size_t kBlockRelayBodyLimit = 524'288;
// Block bytes from this length on are compressed when that makes the body shorter.
inline constexpr std::size_t kBlockRelayCompressFrom = 65'536;
inline constexpr std::size_t kCompressedRelayHeader = 13;

struct BlockRelayBody {
  std::string bytes;
  bool compressed = false;
};

// The body for `block_bytes`: raw below 64 KiB, else the compressed frame when 13 plus the
// compressed length is below the block length. Above the limit: "block relay body {} exceeds
// {} byte limit"; a compressor failure: "zstd block compression failed: {}".
Result<BlockRelayBody> encode_block_relay_body(std::string_view block_bytes);

// Whether `body` carries the compressed form's magic and version.
bool is_compressed_relay_body(std::string_view body);

// The block bytes of a received body; decompression never writes past the declared length.
Result<std::string> decode_block_relay_body(std::string_view body);

}  // namespace velta::network
