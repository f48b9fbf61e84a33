#include "storage/ledger_reads.hpp"

#include "codec/utf8.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"

namespace velta::storage {

std::optional<std::uint64_t> read_accounts_committed_slot(const Database& db) {
  auto v = read_cf_value(db.db().cf(META_CF), db, META_ACCOUNTS_COMMITTED_SLOT);
  if (!v) return std::nullopt;
  return read_be8(*v);
}

Result<std::string> read_meta_latest_block_hash(const Database& db) {
  auto v = read_cf_value(db.db().cf(META_CF), db, META_LATEST_BLOCK_HASH);
  if (!v) return std::string();
  if (auto fault = codec::find_utf8_fault(v->data(), v->size())) return Err(fault->describe());
  return std::string(v->begin(), v->end());
}

std::optional<account::AccountData> decode_account_value(const std::optional<Bytes>& value) {
  if (!value || value->size() < 16) return std::nullopt;
  auto data = codec::compact_decode<account::AccountData>(*value);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::optional<Bytes> read_cf_value(ColumnFamily cf, const Database& db, BytesRef key) {
  if (!cf) return std::nullopt;
  auto v = db.db().get(cf, key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string accounts_cf_not_found_error() { return "Column family 'accounts' not found"; }

}  // namespace velta::storage
