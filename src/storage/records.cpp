#include "storage/records.hpp"

#include <algorithm>
#include <exception>

#include <fmt/core.h>

#include "blockchain/stored_block.hpp"
#include "codec/utf8.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "vornic/vote_compact.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;

std::string missing_cf(std::string_view name) { return fmt::format("Missing CF '{}'", name); }

}  // namespace

std::optional<Block> decode_block_bytes(ByteView bytes) {
  auto block = blockchain::decode_stored_block(bytes);
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::optional<Block> read_latest_block_key(const Database& db) {
  Store& store = db.db();
  ColumnFamily blocks = store.cf(BLOCKS_CF);
  if (!blocks) return std::nullopt;
  if (auto v = store.get(blocks, LATEST_BLOCK_KEY); v && v->has_value()) {
    if (auto block = decode_block_bytes(**v)) return block;
  }
  Cursor c = store.cursor(blocks);
  for (c.seek_to_last(); c.valid(); c.prev()) {
    if (!parse_block_key(c.key())) continue;
    if (auto block = decode_block_bytes(c.value())) return block;
  }
  return std::nullopt;
}

Result<std::uint64_t> load_latest_block_index(const Database& db) {
  Store& store = db.db();
  if (ColumnFamily meta = store.cf(META_CF)) {
    if (auto v = store.get(meta, META_LATEST_BLOCK_INDEX); v && v->has_value()) {
      if (auto index = read_be8(**v)) return *index;
    }
  }
  ColumnFamily blocks = store.cf(BLOCKS_CF);
  if (!blocks) return Err("❌ Column family 'blocks' not found");
  Cursor c = store.cursor(blocks);
  for (c.seek_to_last(); c.valid(); c.prev()) {
    if (auto index = parse_block_key(c.key())) return *index;
  }
  return Err("❌ No blocks found in database");
}

Result<std::optional<std::uint64_t>> get_last_finalized_slot(const Database& db) {
  ColumnFamily meta = db.db().cf(META_CF);
  if (!meta) return Err(missing_cf(META_CF));
  auto v = db.db().get(meta, META_LAST_FINALIZED_SLOT);
  if (!v) return Err(fmt::format("DB read error: {}", v.error()));
  if (!v->has_value()) return std::optional<std::uint64_t>();
  return read_be8(**v);
}

Status put_last_finalized_slot(const Database& db, std::uint64_t slot) {
  ColumnFamily meta = db.db().cf(META_CF);
  if (!meta) return Err(missing_cf(META_CF));
  if (auto st = db.db().put(meta, META_LAST_FINALIZED_SLOT, be8(slot)); !st) {
    return Err(fmt::format("DB write error (put_last_finalized_slot): {}", st.error()));
  }
  return {};
}

Status store_validator_status(const Database& db, std::string_view id, std::string_view status) {
  ColumnFamily cf = db.db().cf(VALIDATOR_STATUS_CF);
  if (!cf) return Err(fmt::format("❌ Failed to store validator status: {}", missing_cf(VALIDATOR_STATUS_CF)));
  if (auto st = db.db().put(cf, id, status); !st) {
    return Err(fmt::format("❌ Failed to store validator status: {}", st.error()));
  }
  return {};
}

Result<std::optional<std::string>> get_finalized_hash(const Database& db, std::uint64_t slot) {
  ColumnFamily cf = db.db().cf(FINALIZED_HASHES_CF);
  if (!cf) return Err(missing_cf(FINALIZED_HASHES_CF));
  auto v = db.db().get(cf, be8(slot));
  if (!v) return Err(fmt::format("DB read error: {}", v.error()));
  if (!v->has_value()) return std::optional<std::string>();
  const Bytes& bytes = **v;
  if (codec::find_utf8_fault(bytes.data(), bytes.size())) return std::optional<std::string>();
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

Result<std::optional<std::pair<std::uint64_t, std::string>>> load_highest_finalized_hash(const Database& db) {
  ColumnFamily cf = db.db().cf(FINALIZED_HASHES_CF);
  if (!cf) return Err(missing_cf(FINALIZED_HASHES_CF));
  std::optional<std::pair<std::uint64_t, std::string>> best;
  Cursor cursor = db.db().cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    const auto slot = read_be8(cursor.key());
    const ByteView value = cursor.value();
    if (!slot || codec::find_utf8_fault(value.data(), value.size())) continue;
    std::string text(value.begin(), value.end());
    if (util::trim_white_space(text).empty()) continue;
    if (!best || *slot > best->first) best.emplace(*slot, std::move(text));
  }
  if (auto st = cursor.status(); !st) return Err(fmt::format("DB iteration error: {}", st.error()));
  return best;
}

Status write_finalization_batch(const Database& db, std::uint64_t slot, std::string_view block_hash) {
  Store& store = db.db();
  ColumnFamily hashes = store.cf(FINALIZED_HASHES_CF);
  if (!hashes) return Err(missing_cf(FINALIZED_HASHES_CF));
  ColumnFamily meta = store.cf(META_CF);
  if (!meta) return Err(missing_cf(META_CF));
  WriteBatch batch;
  batch.put(hashes, be8(slot), block_hash);
  batch.put(meta, META_LAST_FINALIZED_SLOT, be8(slot));
  if (auto st = store.write(batch, WriteMode::Durable); !st) {
    return Err(fmt::format("DB atomic write error (finalization): {}", st.error()));
  }
  return {};
}

runtime::Task<Status> run_db_blocking(std::shared_ptr<const Database> db, std::uint64_t slot, std::string block_hash) {
  auto job = [db = std::move(db), slot, hash = std::move(block_hash)] { return write_finalization_batch(*db, slot, hash); };
  std::exception_ptr failure;
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Err(fmt::format("Join error: {}", runtime::describe_panic(failure).message));
}

Status store_finality_vote(const Database& db, const vornic::SignedVote& vote) {
  auto bytes = vornic::encode_signed_vote(vote);
  if (!bytes) return Err(fmt::format("Failed to serialize StoredVote: {}", bytes.error().message));
  const auto key = finality_vote_key(vote.slot, vote.validator, vote.block_hash);
  ColumnFamily cf = db.db().cf(FINALITY_VOTES_CF);
  if (!cf) return Err(missing_cf(FINALITY_VOTES_CF));
  if (auto st = db.db().put(cf, key, *bytes, WriteMode::Durable); !st) {
    return Err(fmt::format("DB write error (finality vote): {}", st.error()));
  }
  return {};
}

Result<std::vector<vornic::SignedVote>> load_finality_votes(const Database& db) {
  ColumnFamily cf = db.db().cf(FINALITY_VOTES_CF);
  if (!cf) return Err(missing_cf(FINALITY_VOTES_CF));
  std::vector<vornic::SignedVote> votes;
  Cursor c = db.db().cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    auto vote = vornic::decode_signed_vote(c.value());
    if (!vote) return Err(fmt::format("Failed to deserialize StoredVote: {}", vote.error().message));
    votes.push_back(std::move(*vote));
  }
  if (auto st = c.status(); !st) return Err(fmt::format("DB iteration error: {}", st.error()));
  return votes;
}

Result<std::size_t> delete_finality_votes(const Database& db, std::uint64_t limit) {
  Store& store = db.db();
  ColumnFamily cf = store.cf(FINALITY_VOTES_CF);
  if (!cf) return Err(missing_cf(FINALITY_VOTES_CF));
  std::vector<Bytes> doomed;
  {
    Cursor c = store.cursor(cf);
    for (c.seek_to_first(); c.valid(); c.next()) {
      const auto slot = read_be8_prefix(c.key());
      if (!slot) continue;
      if (*slot >= limit) break;
      doomed.emplace_back(c.key().begin(), c.key().end());
    }
    if (auto st = c.status(); !st) return Err(fmt::format("DB iteration error: {}", st.error()));
  }
  for (const Bytes& key : doomed) {
    if (auto st = store.del(cf, key); !st) return Err(fmt::format("DB delete error (finality vote): {}", st.error()));
  }
  return doomed.size();
}

Result<std::size_t> prune_old_blocks(const Database& db, std::uint64_t limit) {
  Store& store = db.db();
  ColumnFamily cf = store.cf(BLOCKS_CF);
  if (!cf) return Err(missing_cf(BLOCKS_CF));
  const auto bound = be8(limit);
  const auto genesis = be8(0);
  WriteBatch batch;
  std::size_t count = 0;
  {
    Cursor c = store.cursor(cf);
    for (c.seek_to_first(); c.valid(); c.next()) {
      const ByteView key = c.key();
      if (std::equal(key.begin(), key.end(), genesis.begin(), genesis.end())) continue;
      if (as_text(key) == LATEST_BLOCK_KEY) continue;
      if (!std::lexicographical_compare(key.begin(), key.end(), bound.begin(), bound.end())) break;
      batch.del(cf, key);
      ++count;
    }
    if (auto st = c.status(); !st) return Err(fmt::format("DB iteration error: {}", st.error()));
  }
  if (count == 0) return std::size_t{0};
  if (auto st = store.write(batch); !st) return Err(fmt::format("DB batch delete error: {}", st.error()));
  return count;
}

namespace {
Result<std::optional<Bytes>> read_meta(const Database& db, std::string_view key, std::string_view what) {
  ColumnFamily meta = db.db().cf(META_CF);
  if (!meta) return Err(missing_cf(META_CF));
  auto v = db.db().get(meta, key);
  if (!v) return Err(fmt::format("DB read error ({}): {}", what, v.error()));
  return std::move(*v);
}
}  // namespace

Result<std::optional<Bytes>> load_tower_state(const Database& db) {
  return read_meta(db, META_TOWER_STATE, "Vornic tower");
}

Result<std::optional<Bytes>> load_tower_recovery_state(const Database& db) {
  return read_meta(db, META_TOWER_RECOVERY_STATE, "Vornic recovery tower");
}

Result<std::optional<account::AccountData>, BlockchainError> fetch_account_data(const Database& db, BytesRef key) {
  ColumnFamily cf = db.db().cf(ACCOUNTS_CF);
  if (!cf) return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("CF '{}' not found", ACCOUNTS_CF)));
  auto v = db.db().get(cf, key);
  if (!v) {
    return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("Failed to fetch AccountData: {}", v.error())));
  }
  if (!v->has_value()) return std::optional<account::AccountData>();
  auto data = codec::compact_decode<account::AccountData>(**v);
  if (!data) {
    return Err(BlockchainError(BlockchainErrorKind::Serialization,
                               fmt::format("Failed to deserialize AccountData: {}", data.error().message)));
  }
  return std::optional<account::AccountData>(std::move(*data));
}

}  // namespace velta::storage
