// The ledger's block store: blocks under their 8-byte big-endian index in `blocks`, the
// last stored one also under "latest_block".

#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/slot_block_reads.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

BlockchainError missing_blocks_family() { return BlockchainError(BlockchainErrorKind::Database, "CF 'blocks' missing"); }

}  // namespace

Result<Block, BlockchainError> DaridArozer::read_ledger_block(std::uint64_t index) const {
  return read_stored_block(*db, index);
}

ChainStatus DaridArozer::write_ledger_block(const Block& block) {
  if (!db->has_cf(BLOCKS_CF)) return Err(missing_blocks_family());
  auto encoded = blockchain::encode_block_record(block);
  if (!encoded) return Err(BlockchainError(BlockchainErrorKind::Serialization, encoded.error().message));
  return write_block_bytes(block.index, *encoded);
}

ChainStatus DaridArozer::write_block_bytes(std::uint64_t index, const Bytes& encoded) {
  ColumnFamily cf = db->cf(BLOCKS_CF);
  if (!cf) return Err(missing_blocks_family());
  WriteBatch batch;
  batch.put(cf, be8(index), encoded);
  batch.put(cf, LATEST_BLOCK_KEY, encoded);
  if (auto st = db->write(batch); !st) return Err(BlockchainError(BlockchainErrorKind::Database, st.error()));
  return {};
}

std::vector<Block> DaridArozer::read_blocks_in_slot_range(std::uint64_t start_slot, std::uint64_t end_slot,
                                                          std::size_t limit) const {
  return read_ledger_blocks_by_slot(*db, start_slot, end_slot, limit);
}

runtime::Task<Result<Block, BlockchainError>> DaridArozer::get_ledger_block(std::uint64_t index) {
  auto self = shared_from_this();
  auto job = [self, index] { return self->read_ledger_block(index); };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<ChainStatus> DaridArozer::store_ledger_block(const Block& block) {
  blocks_stored.fetch_add(1);
  auto self = shared_from_this();
  if (auto st = co_await try_ledger_optimization_cycle(self, block.slot); !st) co_return st;
  if (!db->has_cf(BLOCKS_CF)) co_return Err(missing_blocks_family());
  // Encoded here, so the blocking job owns everything it touches.
  auto encoded = blockchain::encode_block_record(block);
  if (!encoded) co_return Err(BlockchainError(BlockchainErrorKind::Serialization, encoded.error().message));
  auto job = [self, index = block.index, bytes = std::make_shared<Bytes>(std::move(*encoded))] {
    return self->write_block_bytes(index, *bytes);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<std::vector<Block>> DaridArozer::get_ledger_blocks_in_slot_range(std::uint64_t start_slot,
                                                                              std::uint64_t end_slot,
                                                                              std::size_t limit) {
  auto self = shared_from_this();
  auto job = [self, start_slot, end_slot, limit] { return self->read_blocks_in_slot_range(start_slot, end_slot, limit); };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace velta::storage
