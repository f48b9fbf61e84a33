#include "genesis/genesis_accounts_check.hpp"

#include <fmt/format.h>

#include "genesis/genesis_records.hpp"
#include "genesis/manifest_checks.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "genesis/log_target.hpp"

namespace velta::genesis {
namespace {

using storage::ColumnFamily;
using storage::Store;


std::string with_cause(std::string context, std::string_view cause) {
  context += ": ";
  context += cause;
  return context;
}

// A big-endian u64 meta value; 0 when absent, unreadable or not 8 bytes.
std::uint64_t meta_be8_or_zero(const Store& store, ColumnFamily meta, std::string_view key) {
  auto value = store.get(meta, key);
  if (!value || !*value) return 0;
  return storage::read_be8(**value).value_or(0);
}

// Reads and decodes the ProgramAccount under `key`; `kind` is "stake" or "vote".
Result<quellon::ProgramAccount> read_program_account(const Store& store, ColumnFamily cf, const std::string& key,
                                                     std::string_view kind) {
  auto row = store.get(cf, key);
  if (!row) return Err(with_cause(fmt::format("read genesis {} account {}", kind, key), row.error()));
  if (!*row) return Err(fmt::format("missing genesis {} account {}", kind, key));
  auto record = codec::compact_decode<quellon::ProgramAccount>(**row);
  if (!record) return Err(with_cause(fmt::format("decode genesis {} account {}", kind, key), record.error().message));
  if (record->pubkey != key) {
    return Err(fmt::format("genesis {} account {} stored under the wrong public key {}", kind, key, record->pubkey));
  }
  return std::move(*record);
}

Status check_stake(const Store& store, ColumnFamily cf, const GenesisAccount& a, const VoteAccountIndex& index,
                   GenesisCheckDepth depth) {
  const std::string& p = a.public_key;
  auto record = read_program_account(store, cf, p, "stake");
  if (!record) return Err(std::move(record.error()));
  if (record->owner != quellon::AccountOwner::Stake) return Err(fmt::format("genesis stake account {} has non-stake owner", p));
  if (depth == GenesisCheckDepth::Full) {
    if (a.balance > kMaxStakeAccountBalance) return Err(fmt::format("genesis stake balance overflow for {}", p));
    const std::uint64_t expected = a.balance + kStakeRentReserve;
    if (record->balance != expected) {
      return Err(fmt::format("genesis stake account {} balance mismatch: expected {}, found {}", p, expected, record->balance));
    }
  }
  auto state = codec::compact_decode<quellon::StakeAccount>(record->data);
  if (!state) return Err(fmt::format("decode genesis stake data {}: {}", p, state.error().message));
  const std::string identity = a.validator_identity.value_or(std::string());
  if (state->staker != identity || state->withdrawer != identity ||
      (depth == GenesisCheckDepth::Full && state->reserve != kStakeRentReserve)) {
    return Err(fmt::format("genesis stake account {} authority metadata mismatch", p));
  }
  if (depth == GenesisCheckDepth::Identity) return {};
  if (!state->delegation) return Err(fmt::format("genesis stake account {} has no delegation", p));
  auto vote = index.find(identity);
  const quellon::Delegation expected =
      genesis_stake_state(a, vote == index.end() ? std::string() : vote->second).delegation.value();
  if (vote == index.end() || !(*state->delegation == expected)) {
    return Err(fmt::format("genesis stake account {} delegation metadata mismatch", p));
  }
  return {};
}

Status check_vote(const Store& store, ColumnFamily cf, const GenesisAccount& a, GenesisCheckDepth depth) {
  const std::string& p = a.public_key;
  auto record = read_program_account(store, cf, p, "vote");
  if (!record) return Err(std::move(record.error()));
  if (record->owner != quellon::AccountOwner::Vote) return Err(fmt::format("genesis vote account {} has non-vote owner", p));
  if (depth == GenesisCheckDepth::Full && record->balance != a.balance) {
    return Err(fmt::format("genesis vote account {} balance mismatch: expected {}, found {}", p, a.balance, record->balance));
  }
  auto state = codec::compact_decode<quellon::VoteAccount>(record->data);
  if (!state) return Err(fmt::format("decode genesis vote data {}: {}", p, state.error().message));
  const bool matches = depth == GenesisCheckDepth::Full ? *state == genesis_vote_state(a)
                                                        : state->node_pubkey == a.validator_identity.value_or(std::string());
  if (!matches) return Err(fmt::format("genesis vote account {} metadata mismatch", p));
  return {};
}

Status check_liquid(const Store& store, ColumnFamily cf, const GenesisAccount& a, GenesisCheckDepth depth) {
  const std::string& p = a.public_key;
  auto row = store.get(cf, p);
  if (!row) return Err(with_cause(fmt::format("read genesis balance account {}", p), row.error()));
  if (!*row) return Err(fmt::format("missing genesis balance account {}", p));
  auto data = codec::compact_decode<account::AccountData>(**row);
  if (!data) return Err(with_cause(fmt::format("decode genesis balance account {}", p), data.error().message));
  if (depth == GenesisCheckDepth::Identity) return {};
  if (data->balance != a.balance) {
    return Err(fmt::format("genesis balance account {} mismatch: expected {}, found {}", p, a.balance,
                           u128_to_string(data->balance)));
  }
  if (data->storage != genesis_account_data(a).storage) return Err(fmt::format("genesis balance account {} storage mismatch", p));
  return {};
}

// Whether `blocks` holds a block entry above index 0. Text block keys sort above the 8-byte
// ones, so a backward walk meets them first and ends at the highest 8-byte key.
bool stores_block_beyond_genesis(const Store& store) {
  ColumnFamily blocks = store.cf(storage::BLOCKS_CF);
  if (!blocks) return false;
  storage::Cursor c = store.cursor(blocks);
  for (c.seek_to_last(); c.valid(); c.prev()) {
    const auto index = storage::parse_block_key(c.key());
    if (!index) continue;
    if (*index > 0) return true;
    if (c.key().size() == 8) break;
  }
  return false;
}

}  // namespace

GenesisCheckDepth genesis_check_depth(const storage::Database& database) {
  const Store& store = database.db();
  ColumnFamily meta = store.cf(storage::META_CF);
  if (!meta) return GenesisCheckDepth::Full;
  const std::uint64_t latest = meta_be8_or_zero(store, meta, storage::META_LATEST_BLOCK_INDEX);
  const std::uint64_t committed = meta_be8_or_zero(store, meta, storage::META_ACCOUNTS_COMMITTED_SLOT);
  if (latest != 0 || committed != 0) return GenesisCheckDepth::Identity;
  // Commits that bypass the latest-block pointer (a replayed pending commit) still leave
  // their block behind.
  return stores_block_beyond_genesis(store) ? GenesisCheckDepth::Identity : GenesisCheckDepth::Full;
}

Status verify_genesis_state(const storage::Database& database, const GenesisManifest& manifest, GenesisCheckDepth depth) {
  const Store& store = database.db();
  ColumnFamily accounts_cf = store.cf(storage::ACCOUNTS_CF);
  if (!accounts_cf) return Err(fmt::format("Column family {} not found", storage::ACCOUNTS_CF));
  ColumnFamily vote_cf = store.cf(storage::VOTE_ACCOUNTS_CF);
  if (!vote_cf) return Err("VOTE_ACCOUNTS_CF not found");
  ColumnFamily stake_cf = store.cf(storage::STAKE_ACCOUNTS_CF);
  if (!stake_cf) return Err("STAKE_ACCOUNTS_CF not found");

  const VoteAccountIndex index = build_vote_account_index(manifest.accounts);
  for (const auto& a : manifest.accounts) {
    const std::string_view type = account_type_of(a);
    Status st;
    if (type == kAccountTypeStake) {
      st = check_stake(store, stake_cf, a, index, depth);
    } else if (type == kAccountTypeVote) {
      st = check_vote(store, vote_cf, a, depth);
    } else if (type == kAccountTypeBalance) {
      st = check_liquid(store, accounts_cf, a, depth);
    } else {
      st = Err(fmt::format("unsupported genesis account type {} for {}", type, a.public_key));
    }
    if (!st) return st;
  }
  return {};
}

Status verify_genesis_state(const storage::Database& database, const GenesisManifest& manifest) {
  return verify_genesis_state(database, manifest, genesis_check_depth(database));
}

Status validate_persisted_genesis_accounts(const storage::Database& database, const GenesisManifest& manifest) {
  VLOG_INFO(kLogTarget, "[GENESIS] Validating persisted genesis account references...");
  const GenesisCheckDepth depth = genesis_check_depth(database);
  if (depth == GenesisCheckDepth::Identity) {
    VLOG_INFO(kLogTarget, "[GENESIS] Chain has advanced beyond genesis; checking genesis account identities only");
  }
  if (auto st = verify_genesis_state(database, manifest, depth); !st) {
    VLOG_ERROR(kLogTarget, "[GENESIS] {}", st.error());
    VLOG_ERROR(kLogTarget,
               "[GENESIS] Persisted account validation failed; refusing automatic repair because it could recreate "
               "spent or removed state");
    return Err("persisted genesis account validation failed; manual recovery is required");
  }
  VLOG_INFO(kLogTarget, "[GENESIS] Persisted account validation passed");
  return {};
}

bool validate_fresh_genesis_accounts(const storage::Database& database,
                                     const std::function<Result<GenesisManifest>()>& load_manifest) {
  VLOG_INFO(kLogTarget, "Validating genesis accounts after initialization...");
  const GenesisCheckDepth depth = genesis_check_depth(database);
  if (depth == GenesisCheckDepth::Identity) {
    VLOG_INFO(kLogTarget,
              "Existing ledger account state detected (accounts_committed_slot={}, latest_block_height={}); genesis "
              "rows are runtime state and will not be reinterpreted or topped up.",
              storage::read_accounts_committed_slot(database).value_or(0),
              storage::load_latest_block_index(database).value_or(0));
  }
  auto manifest = load_manifest();
  if (!manifest) {
    VLOG_WARN(kLogTarget, "Failed to load the verified genesis manifest: {}", manifest.error());
    return false;
  }
  if (auto st = verify_genesis_state(database, *manifest, depth); !st) {
    VLOG_WARN(kLogTarget, "Fresh genesis account validation failed: {}", st.error());
    return false;
  }
  if (depth == GenesisCheckDepth::Full) {
    VLOG_INFO(kLogTarget, "All fresh-genesis balance, vote, and stake account rows validated successfully.");
  }
  return true;
}

}  // namespace velta::genesis
