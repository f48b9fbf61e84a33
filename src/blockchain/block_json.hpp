#pragma once
// JSON form of Block: one block, a list of blocks, and the writer (object form, all 19
// keys in declaration order).
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

json::JResult<Block> read_block(json::Reader& reader);
void write_block(json::Writer& writer, const Block& block);

// The whole input must be one block (object or array form) with only whitespace around it.
json::JResult<Block> deserialize_block_json(ByteView bytes);
json::JResult<Block> deserialize_block_json(std::string_view text);
// The whole input must be one JSON array of blocks; no partial list on failure.
json::JResult<std::vector<Block>> deserialize_block_list_json(ByteView bytes);
json::JResult<std::vector<Block>> deserialize_block_list_json(std::string_view text);

std::string serialize_block_json(const Block& block);

}  // namespace velta::blockchain
