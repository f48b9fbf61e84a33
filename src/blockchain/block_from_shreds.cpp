#include "blockchain/block_from_shreds.hpp"

#include <algorithm>

#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"

namespace velta::blockchain {

bool shred_fits_layout(const shred::Shred& shred) {
  return shred.index < kShredTotalShards && shred.data.size() <= kShredShardBytes;
}

Result<Block> decode_block_from_shreds(const std::map<std::uint32_t, shred::Shred>& shreds) {
  if (shreds.size() < kShredDataShards) return Err(std::string("Not enough shreds to reconstruct block"));
  Bytes payload(kShredDataShards * kShredShardBytes, 0);
  for (std::uint32_t i = 0; i < kShredDataShards; ++i) {
    auto it = shreds.find(i);
    if (it == shreds.end()) return Err(std::string("Not enough shreds to reconstruct block"));
    const Bytes& data = it->second.data;
    std::copy_n(data.begin(), std::min(data.size(), kShredShardBytes), payload.begin() + i * kShredShardBytes);
  }
  std::optional<std::uint64_t> length;
  for (const auto& [index, shred] : shreds) {
    if (shred.is_data && shred.original_size) length = std::max(length.value_or(0), *shred.original_size);
  }
  if (length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*length, payload.size()));
    auto block = decode_stored_block(ByteView(payload).first(n));
    if (!block) return Err("deserialize Block: " + block.error().message);
    return std::move(*block);
  }
  if (auto v1 = decode_block_v1(payload)) return std::move(*v1).into_block();
  if (auto block = decode_stored_block(payload)) return std::move(*block);
  return Err(std::string("missing original_size in data shreds"));
}

Result<Block> decode_block_from_shreds(const std::vector<shred::Shred>& shreds) {
  std::map<std::uint32_t, shred::Shred> by_index;
  for (const auto& s : shreds) by_index.insert_or_assign(s.index, s);
  return decode_block_from_shreds(by_index);
}

}  // namespace velta::blockchain
