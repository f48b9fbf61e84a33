#include "blockchain/block_compact.hpp"

namespace velta::blockchain {

codec::CompactResult<Bytes> encode_block_record(const Block& block, codec::CompactOptions options) {
  return codec::compact_encode(block, options);
}

codec::CompactResult<Block> decode_block_record(ByteView bytes) { return codec::compact_decode<Block>(bytes); }

codec::CompactResult<BlockV1> decode_block_v1(ByteView bytes) { return codec::compact_decode<BlockV1>(bytes); }

}  // namespace velta::blockchain

VELTA_COMPACT_INSTANTIATE(::velta::blockchain::Block)
