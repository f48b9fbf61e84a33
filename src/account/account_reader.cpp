#include "account/account_reader.hpp"

#include <fmt/format.h>

#include "account/account_entry.hpp"
#include "account/slot_account_files.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"

namespace velta::account {

runtime::Task<Result<AccountRaw>> read_account_from_appendvec(std::string key, std::uint64_t slot, DatabaseHandle db) {
  if (AccountEntry cached = ACCOUNTS().get(key)) {
    const u128 balance = (co_await cached->read())->balance;
    co_return AccountRaw{balance, key, std::nullopt};
  }

  auto read_db = [db, key]() -> Result<std::optional<Bytes>> {
    storage::ColumnFamily cf = db->db().cf(storage::ACCOUNTS_CF);
    if (!cf) return Err(fmt::format("Column family '{}' not found", storage::ACCOUNTS_CF));
    return db->db().get(cf, key);
  };
  auto stored = co_await runtime::run_blocking(std::move(read_db));
  if (!stored) co_return Err(std::move(stored).error());
  if (stored->has_value()) {
    auto data = codec::compact_decode<AccountData>(**stored);
    if (!data) co_return Err(std::move(data).error().message);
    const u128 balance = data->balance;
    ACCOUNTS().get_or_insert(key, make_account_entry(std::move(*data)));
    co_return AccountRaw{balance, key, std::nullopt};
  }

  auto file = co_await find_slot_appendvec(slot);
  if (!file) co_return Err(file.error().message);
  std::optional<Bytes> entry_data = *file ? (*file)->get(key) : std::nullopt;
  if (!entry_data) co_return AccountRaw{0, key, std::nullopt};
  auto payload = verified_entry_payload(*entry_data);
  if (!payload) co_return Err(fmt::format("Checksum verification failed for {}", key));
  auto raw = decode_account_raw(*payload);
  if (!raw) co_return Err(fmt::format("Deserialization error in AppendVec for {}", key));
  ACCOUNTS().get_or_insert(key, make_account_entry(AccountData{raw->balance, raw->storage}));
  co_return std::move(*raw);
}

}  // namespace velta::account
