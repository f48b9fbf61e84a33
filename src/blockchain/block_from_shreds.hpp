#pragma once
// A block rebuilt from its shreds: 64 data shards of 8,192 bytes (96 with the parity shards)
// joined into the block payload, cut to its true length and decoded. Until the erasure code
// is in place only the 64 data shreds rebuild a block.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "blockchain/block.hpp"
#include "shred/shred.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::size_t kShredDataShards = 64;
inline constexpr std::size_t kShredTotalShards = 96;
inline constexpr std::size_t kShredShardBytes = 8192;

// A shred that fits the layout: index below 96 and at most 8,192 data bytes.
bool shred_fits_layout(const shred::Shred& shred);

// The shreds of one block by index. Errors: "Not enough shreds to reconstruct block" (fewer
// than 64 held, or a data shard missing), "deserialize Block: {}", "missing original_size in
// data shreds".
Result<Block> decode_block_from_shreds(const std::map<std::uint32_t, shred::Shred>& shreds);
// The same over a list; a later shred of an index replaces an earlier one.
Result<Block> decode_block_from_shreds(const std::vector<shred::Shred>& shreds);

}  // namespace velta::blockchain
