#include "startup/chain_state_restore.hpp"

#include <string>
#include <unordered_map>

#include "account/account_data.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::startup {
namespace {

constexpr const char* kChainRestoreTarget = "velta_blockchain";

// The stored balances by key, or nothing when the accounts family is missing.
std::optional<std::unordered_map<std::string, u128>> restore_read_balances(const storage::Database& db) {
  const auto& store = db.db();
  auto accounts = store.cf(storage::ACCOUNTS_CF);
  if (accounts == nullptr) return std::nullopt;
  std::unordered_map<std::string, u128> balances;
  auto cursor = store.cursor(accounts);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    if (!util::is_valid_utf8(cursor.key())) continue;
    const ByteView value = cursor.value();
    Bytes bytes(value.begin(), value.end());
    if (auto data = storage::decode_account_value(bytes)) {
      balances.insert_or_assign(std::string(cursor.key_text()), data->balance);
    } else if (auto raw = account::decode_account_raw(bytes)) {
      balances.insert_or_assign(std::string(cursor.key_text()), raw->balance);
    }
  }
  return balances;
}

}  // namespace

runtime::Task<void> restore_blockchain_state_from_db(std::shared_ptr<const storage::Database> db,
                                                     std::shared_ptr<blockchain::ChainLock> state) {
  auto read_job = [db] { return restore_read_balances(*db); };
  auto balances = co_await runtime::run_blocking(std::move(read_job));
  if (!balances) {
    VLOG_WARN(kChainRestoreTarget, "Could not find ACCOUNTS_CF when trying to restore blockchain state.");
    co_return;
  }
  auto chain = co_await state->write();
  for (auto& [key, balance] : *balances) chain->balances.insert_or_assign(key, balance);
  const u128 burned = blockchain::load_burned_supply(db->db());
  VLOG_WARN(kChainRestoreTarget, "🔥 [RESTORE] get_burned_supply() returned {} tessel from META_CF", u128_to_string(burned));
  if (burned != 0) {
    chain->burned_supply = burned;
    chain->total_supply = chain->total_supply > burned ? chain->total_supply - burned : 0;
    VLOG_WARN(kChainRestoreTarget, "🔥 [RESTORE] Restored burned_supply={} tessel (total_supply adjusted to {})",
              u128_to_string(burned), u128_to_string(chain->total_supply));
  }
  VLOG_WARN(kChainRestoreTarget, "✅ BlockchainState restored from RocksDB into memory.");
}

}  // namespace velta::startup
