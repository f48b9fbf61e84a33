#include "storage/shard_blocks.hpp"

#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::storage {

std::array<std::uint8_t, 10> shard_block_key(std::uint16_t shard, std::uint64_t height) {
  std::array<std::uint8_t, 10> key{static_cast<std::uint8_t>(shard >> 8), static_cast<std::uint8_t>(shard)};
  const auto h = be8(height);
  std::copy(h.begin(), h.end(), key.begin() + 2);
  return key;
}

std::array<std::uint8_t, 5> shard_tip_key(std::uint16_t shard) {
  return {'t', 'i', 'p', static_cast<std::uint8_t>(shard >> 8), static_cast<std::uint8_t>(shard)};
}

void store_shard_block(Store& db, const ShardBlock& block) {
  ColumnFamily cf = db.cf(SHARD_BLOCKS_CF);
  if (!cf) return;
  auto value = codec::compact_encode(block);
  if (!value) {
    VLOG_ERROR(kStorageLogTarget, "[store_shard_block] serialize error: {}", value.error().message);
    return;
  }
  if (auto st = db.put(cf, shard_block_key(block.shard_id, block.height), *value); !st) {
    VLOG_ERROR(kStorageLogTarget, "[store_shard_block] write error: {}", st.error());
    return;
  }
  (void)db.put(cf, shard_tip_key(block.shard_id), be8(block.height));
}

std::uint64_t read_shard_tip(const Store& db, std::uint16_t shard) {
  ColumnFamily cf = db.cf(SHARD_BLOCKS_CF);
  if (!cf) return 0;
  auto value = db.get(cf, shard_tip_key(shard));
  if (!value || !value->has_value()) return 0;
  return read_be8(**value).value_or(0);
}

std::optional<ShardBlock> read_shard_block(const Store& db, std::uint16_t shard, std::uint64_t height) {
  ColumnFamily cf = db.cf(SHARD_BLOCKS_CF);
  if (!cf) return std::nullopt;
  auto value = db.get(cf, shard_block_key(shard, height));
  if (!value || !value->has_value()) return std::nullopt;
  auto block = codec::compact_decode<ShardBlock>(**value);
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::vector<std::pair<Bytes, Bytes>> scan_enterprise_prefix(const Store& db, ByteView prefix) {
  std::vector<std::pair<Bytes, Bytes>> out;
  ColumnFamily cf = db.cf(ENTERPRISE_CF);
  if (!cf) return out;
  Cursor it = db.cursor(cf);
  for (it.seek(prefix); it.valid(); it.next()) {
    const ByteView key = it.key();
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) break;
    const ByteView value = it.value();
    out.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  return out;
}

}  // namespace velta::storage
