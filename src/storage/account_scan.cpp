#include "storage/account_scan.hpp"

#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::storage {

Result<std::vector<std::pair<std::string, account::AccountData>>> get_all_accounts(const Database& db,
                                                                                    std::uint64_t limit) {
  ColumnFamily cf = db.db().cf(ACCOUNTS_CF);
  if (!cf) return Err(std::string("ACCOUNTS_CF not found"));
  std::vector<std::pair<std::string, account::AccountData>> out;
  std::uint64_t skipped = 0;
  Cursor cursor = db.db().cursor(cf);
  for (cursor.seek_to_first(); cursor.valid() && out.size() < limit; cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!util::is_valid_utf8(key)) {
      ++skipped;
      continue;
    }
    auto data = codec::compact_decode<account::AccountData>(cursor.value());
    if (!data) {
      VLOG_TRACE(kStorageLogTarget, "[DB] Skipped corrupt account record for key '{}': {}", key, data.error().message);
      ++skipped;
      continue;
    }
    out.emplace_back(std::string(key), std::move(*data));
  }
  if (auto status = cursor.status(); !status) {
    VLOG_TRACE(kStorageLogTarget, "[DB] Skipped corrupt iterator entry in ACCOUNTS_CF: {}", status.error());
    ++skipped;
  }
  if (skipped > 0) VLOG_WARN(kStorageLogTarget, "[DB] get_all_accounts skipped {} corrupt/unreadable records", skipped);
  return out;
}

}  // namespace velta::storage
