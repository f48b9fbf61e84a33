#include "blockchain/execution/block_in_slot.hpp"

#include <fmt/format.h>

#include "account/slot_account_files.hpp"
#include "blockchain/block_compact.hpp"
#include "codec/compact.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"

namespace velta::blockchain {

runtime::Task<Result<Block>> get_block_in_slot(std::shared_ptr<const storage::Store> db, std::uint64_t slot,
                                               std::uint64_t index) {
  storage::ColumnFamily blocks = db->cf(storage::BLOCKS_CF);
  if (!blocks) co_return Err(fmt::format("Column family '{}' not found", storage::BLOCKS_CF));
  auto stored = db->get(blocks, storage::be8(index));
  if (!stored) co_return Err(std::move(stored).error());
  if (stored->has_value()) {
    auto block = decode_block_record(**stored);
    if (!block) co_return Err(fmt::format("Failed to deserialize block {}: {}", index, block.error().message));
    co_return std::move(*block);
  }
  storage::ColumnFamily offsets = db->cf(storage::APPENDVEC_OFFSETS_CF);
  if (!offsets) co_return Err(fmt::format("Column family '{}' not found", storage::APPENDVEC_OFFSETS_CF));
  auto offset = db->get(offsets, fmt::format("slot_{}_block_{}", slot, index));
  if (!offset) co_return Err(std::move(offset).error());
  if (!offset->has_value()) co_return Err(fmt::format("Block {} not found in slot {}", index, slot));
  if ((*offset)->size() < 16) {
    co_return Err(fmt::format("Failed to deserialize block offset for {}: {}", index,
                              codec::CompactError::end_of_input().message));
  }
  auto opening = account::get_slot_appendvec(slot);
  auto file = co_await std::move(opening);
  if (!file) co_return Err(file.error().to_string());
  auto read_record = [vec = *file, key = fmt::format("block_{}", index)] { return vec->get(key); };
  auto reading = runtime::run_blocking(std::move(read_record));
  auto record = co_await std::move(reading);
  if (!record) co_return Err(fmt::format("Block {} not found in slot {}", index, slot));
  auto block = decode_block_record(*record);
  if (!block) {
    co_return Err(fmt::format("Failed to deserialize block {} from AppendVec: {}", index, block.error().message));
  }
  co_return std::move(*block);
}

}  // namespace velta::blockchain
