#include "storage/enterprise_store.hpp"

#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"

namespace velta::storage {

std::optional<Bytes> enterprise_get(const Store& db, std::string_view key) {
  ColumnFamily cf = db.cf(ENTERPRISE_CF);
  if (!cf) return std::nullopt;
  auto got = db.get(cf, key);
  if (!got) {
    VLOG_ERROR("velta_storage", "[enterprise_get] DB read error: {}", got.error());
    return std::nullopt;
  }
  return std::move(*got);
}

void enterprise_put(Store& db, std::string_view key, std::string_view value) {
  ColumnFamily cf = db.cf(ENTERPRISE_CF);
  if (!cf) return;
  if (auto st = db.put(cf, key, value); !st) VLOG_ERROR("velta_storage", "[enterprise_put] DB write error: {}", st.error());
}

void enterprise_delete(Store& db, std::string_view key) {
  ColumnFamily cf = db.cf(ENTERPRISE_CF);
  if (!cf) return;
  if (auto st = db.del(cf, key); !st) VLOG_ERROR("velta_storage", "[enterprise_delete] DB delete error: {}", st.error());
}

}  // namespace velta::storage
