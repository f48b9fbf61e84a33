#include "genesis/genesis_init.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "blockchain/block_compact.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/genesis_block.hpp"
#include "genesis/genesis_records.hpp"
#include "genesis/manifest_checks.hpp"
#include "netparams/network.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "genesis/log_target.hpp"

namespace velta::genesis {
namespace {

using namespace std::string_view_literals;
using storage::ColumnFamily;
using storage::Store;


// meta_cf keys a markerless database must not hold, with their labels.
struct LabelledKey {
  std::string_view key;
  std::string_view label;
};
constexpr std::array<LabelledKey, 3> kMarkerlessForbiddenMeta = {{
    {storage::META_ACCOUNTS_COMMITTED_SLOT, "accounts committed slot"},
    {storage::META_LATEST_BLOCK_INDEX, "latest block index"},
    {storage::META_LATEST_BLOCK_HASH, "latest block hash"},
}};

std::string cf_missing(std::string_view name) { return fmt::format("Column family {} not found", name); }

bool bytes_equal(const std::optional<Bytes>& stored, std::string_view text) {
  return stored && storage::as_text(*stored) == text;
}

template <class T>
Result<Bytes> encode(const T& record) {
  auto bytes = codec::compact_encode(record);
  if (!bytes) return Err(std::move(bytes.error().message));
  return std::move(*bytes);
}

Result<Bytes> encode_program_account(const std::string& address, quellon::AccountOwner owner, std::uint64_t balance,
                                     Bytes data) {
  return encode(quellon::ProgramAccount{address, owner, balance, std::move(data)});
}

// Stages every genesis row of `manifest` into `batch`.
Status stage_genesis_rows(const Store& store, const GenesisManifest& manifest, storage::WriteBatch& batch) {
  ColumnFamily validators_cf = store.cf(storage::VALIDATORS_CF);
  if (!validators_cf) return Err(cf_missing(storage::VALIDATORS_CF));
  ColumnFamily accounts_cf = store.cf(storage::ACCOUNTS_CF);
  if (!accounts_cf) return Err(cf_missing(storage::ACCOUNTS_CF));
  ColumnFamily stakes_cf = store.cf(storage::STAKE_CF);
  if (!stakes_cf) return Err(cf_missing(storage::STAKE_CF));
  ColumnFamily vote_cf = store.cf(storage::VOTE_ACCOUNTS_CF);
  if (!vote_cf) return Err("VOTE_ACCOUNTS_CF not found");
  ColumnFamily stake_accounts_cf = store.cf(storage::STAKE_ACCOUNTS_CF);
  if (!stake_accounts_cf) return Err("STAKE_ACCOUNTS_CF not found");

  for (const auto& v : manifest.validators) {
    auto raw = util::base58_decode(v.pubkey);
    if (!raw) return Err(fmt::format("Invalid genesis pubkey {}: {}", v.pubkey, raw.error()));
    if (raw->size() != 32 || !crypto::ed25519_is_valid_point(*raw)) {
      return Err(fmt::format("Invalid genesis pubkey {}: {}", v.pubkey, "not a valid Ed25519 public key"));
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());

    auto info = encode(ValidatorInfo{key, v.stake, true, false, 0});
    if (!info) return Err(fmt::format("Failed to serialize genesis validator {}: {}", v.pubkey, info.error()));
    batch.put(validators_cf, key, *info);
    batch.put(stakes_cf, validator_total_key(v.pubkey), storage::le8(v.stake));
    staking::DelegationRecord delegation;
    delegation.delegator = key;
    delegation.validator = key;
    delegation.active_amount = v.stake;
    auto deleg = encode(delegation);
    if (!deleg) return Err(fmt::format("Failed to serialize genesis delegation {}: {}", v.pubkey, deleg.error()));
    batch.put(stakes_cf, delegation_key(v.pubkey, v.pubkey), *deleg);
  }

  const VoteAccountIndex vote_index = build_vote_account_index(manifest.accounts);
  for (const auto& a : manifest.accounts) {
    const std::string_view type = account_type_of(a);
    const std::string& p = a.public_key;
    if (type == kAccountTypeVote) {
      auto state = encode(genesis_vote_state(a));
      if (!state) return Err(fmt::format("Failed to serialize genesis vote data {}: {}", p, state.error()));
      auto row = encode_program_account(p, quellon::AccountOwner::Vote, a.balance, std::move(*state));
      if (!row) return Err(fmt::format("Failed to serialize genesis vote account {}: {}", p, row.error()));
      batch.put(vote_cf, p, *row);
    } else if (type == kAccountTypeStake) {
      auto vote = vote_index.find(a.validator_identity.value_or(std::string()));
      if (vote == vote_index.end()) {
        return Err(fmt::format("Failed to serialize genesis stake data {}: {}", p, "validator has no vote account"));
      }
      auto state = encode(genesis_stake_state(a, vote->second));
      if (!state) return Err(fmt::format("Failed to serialize genesis stake data {}: {}", p, state.error()));
      auto row = encode_program_account(p, quellon::AccountOwner::Stake, a.balance + kStakeRentReserve, std::move(*state));
      if (!row) return Err(fmt::format("Failed to serialize genesis stake account {}: {}", p, row.error()));
      batch.put(stake_accounts_cf, p, *row);
    } else {
      auto row = encode(genesis_account_data(a));
      if (!row) return Err(fmt::format("Failed to serialize genesis account {}: {}", p, row.error()));
      batch.put(accounts_cf, p, *row);
    }
  }

  ColumnFamily blocks_cf = store.cf(storage::BLOCKS_CF);
  if (!blocks_cf) return Err(cf_missing(storage::BLOCKS_CF));
  const blockchain::Block genesis = compute_genesis_hash();
  auto block = blockchain::encode_block_record(genesis);
  if (!block) return Err(fmt::format("Failed to serialize canonical genesis block: {}", block.error().message));
  ColumnFamily meta = store.cf(storage::META_CF);
  batch.put(blocks_cf, storage::be8(0), *block);
  batch.put(blocks_cf, storage::LATEST_BLOCK_KEY, *block);
  batch.put(meta, storage::META_LATEST_BLOCK_INDEX, storage::be8(0));
  batch.put(meta, storage::META_LATEST_BLOCK_HASH, genesis.hash);
  batch.put(meta, storage::META_GENESIS_HASH, genesis.hash);
  batch.put(meta, storage::META_GENESIS_MANIFEST_COMMITMENT, manifest.commitment);
  batch.put(meta, storage::META_GENESIS_STATE_INITIALIZED, manifest.commitment);
  return {};
}

// Names the database's network and genesis hash (from its genesis hash record) beside this
// program's, for a refusal.
std::string genesis_identities(Store& store, ColumnFamily meta, std::string_view canonical_hash) {
  std::string stored = "none recorded";
  if (auto value = store.get(meta, storage::META_GENESIS_HASH); value && *value) {
    stored.assign((*value)->begin(), (*value)->end());
  }
  return fmt::format("the database belongs to {} (genesis hash {}), this program to {} (genesis hash {})",
                     netparams::network_name_of_genesis(stored), stored, netparams::built_in_network().name,
                     canonical_hash);
}

}  // namespace

bool repair_missing_genesis_requested() { return util::env_flag_enabled(kRepairMissingGenesisVar); }

Result<std::size_t> genesis_one_time_init(const storage::Database& database, const GenesisManifest& manifest) {
  VLOG_INFO(kLogTarget, "[GENESIS] Checking one-time initialization guard...");
  Store& store = database.db();
  ColumnFamily meta = store.cf(storage::META_CF);
  if (!meta) return Err(cf_missing(storage::META_CF));
  auto marker = store.get(meta, storage::META_GENESIS_STATE_INITIALIZED);
  if (!marker) return Err(fmt::format("Failed to read genesis initialization marker: {}", marker.error()));

  if (*marker) {
    auto stored = store.get(meta, storage::META_GENESIS_MANIFEST_COMMITMENT);
    if (!stored) return Err(fmt::format("Failed to read stored genesis commitment: {}", stored.error()));
    if (bytes_equal(*marker, manifest.commitment) && bytes_equal(*stored, manifest.commitment)) {
      VLOG_INFO(kLogTarget, "[GENESIS] Initialization already completed; preserving runtime state");
      return std::size_t{0};
    }
    return Err(fmt::format(
        "Existing database has a legacy or mismatched genesis identity; refusing automatic migration (required manifest {})",
        manifest.commitment));
  }

  // No marker: the database must be empty before anything is written.
  for (const auto& [key, label] : kMarkerlessForbiddenMeta) {
    auto value = store.get(meta, key);
    if (!value) return Err(fmt::format("Failed to read {} metadata: {}", label, value.error()));
    if (*value) {
      return Err(fmt::format("Existing markerless database contains canonical {} metadata; refusing genesis migration", label));
    }
  }
  for (std::string_view name : storage::MAIN_COLUMN_FAMILIES) {
    ColumnFamily cf = store.cf(name);
    if (!cf) return Err(cf_missing(name));
    auto has = store.has_entries(cf);
    if (!has) return Err(fmt::format("Failed to prove column family {} is empty: {}", name, has.error()));
    if (*has) return Err(fmt::format("Existing markerless database contains state in {}; refusing genesis migration", name));
  }
  if (auto st = validate_genesis_manifest(manifest.validators, manifest.accounts); !st) return Err(std::move(st.error()));

  storage::WriteBatch batch;
  if (auto st = stage_genesis_rows(store, manifest, batch); !st) return Err(std::move(st.error()));
  if (auto st = storage::write_batch(database, batch, storage::WriteMode::Sync); !st) {
    return Err(fmt::format("Failed to atomically persist genesis state: {}", st.error()));
  }
  return manifest.validators.size();
}

Result<std::size_t> initialize_genesis_once(const storage::Database& database) {
  auto manifest = load_genesis_manifest();
  if (!manifest) return Err(std::move(manifest.error()));
  return genesis_one_time_init(database, *manifest);
}

Status verify_genesis_commitment(const storage::Database& database) {
  auto manifest = load_genesis_manifest();
  if (!manifest) return Err(std::move(manifest.error()));
  Store& store = database.db();
  ColumnFamily meta = store.cf(storage::META_CF);
  if (!meta) return Err(cf_missing(storage::META_CF));
  auto marker = store.get(meta, storage::META_GENESIS_STATE_INITIALIZED);
  if (!marker) return Err(fmt::format("Failed to read genesis initialization marker: {}", marker.error()));

  if (!*marker) {
    for (std::string_view name : storage::MAIN_COLUMN_FAMILIES) {
      ColumnFamily cf = store.cf(name);
      if (!cf) return Err(cf_missing(name));
      auto has = store.has_entries(cf);
      if (!has) return Err(fmt::format("Failed to prove markerless column family {} is empty: {}", name, has.error()));
      if (*has) {
        return Err(fmt::format(
            "Markerless existing database contains data in {}; refusing startup before recovery mutations", name));
      }
    }
    return {};
  }

  auto stored = store.get(meta, storage::META_GENESIS_MANIFEST_COMMITMENT);
  if (!stored) return Err(fmt::format("Failed to read stored genesis commitment: {}", stored.error()));
  const blockchain::Block canonical = compute_genesis_hash();
  if (!bytes_equal(*marker, manifest->commitment) || !bytes_equal(*stored, manifest->commitment)) {
    return Err(fmt::format("Existing database genesis manifest does not match this binary; refusing startup: {}",
                           genesis_identities(store, meta, canonical.hash)));
  }

  ColumnFamily blocks_cf = store.cf(storage::BLOCKS_CF);
  if (!blocks_cf) return Err(cf_missing(storage::BLOCKS_CF));
  auto row = store.get(blocks_cf, storage::be8(0));
  if (!row) return Err(fmt::format("Failed to read stored genesis block: {}", row.error()));
  if (*row) {
    auto block = blockchain::decode_block_record(**row);
    if (!block) return Err(fmt::format("Stored genesis block is invalid: {}", block.error().message));
    if (!(*block == canonical) || compute_block_hash(*block) != canonical.hash) {
      return Err(fmt::format("Stored genesis block {} does not match this binary's canonical identity {}: {}",
                             block->hash, canonical.hash, genesis_identities(store, meta, canonical.hash)));
    }
  } else if (repair_missing_genesis_requested()) {
    VLOG_WARN(kLogTarget, "🛠️ [GENESIS REPAIR] Genesis marker present but block 0 missing — re-inserting canonical genesis {}",
              canonical.hash);
    auto bytes = blockchain::encode_block_record(canonical);
    if (!bytes) return Err(fmt::format("Failed to serialize canonical genesis for repair: {}", bytes.error().message));
    if (auto st = store.put(blocks_cf, storage::be8(0), *bytes); !st) {
      return Err(fmt::format("Failed to re-insert genesis block during repair: {}", st.error()));
    }
  } else {
    return Err("Genesis marker exists but canonical block 0 is missing (set VELTA_REPAIR_MISSING_GENESIS=1 to repair)");
  }

  auto hash = store.get(meta, storage::META_GENESIS_HASH);
  if (!hash) return Err(fmt::format("Failed to read stored genesis hash metadata: {}", hash.error()));
  if (!*hash) return Err("Genesis marker exists but genesis hash metadata is missing");
  if (!bytes_equal(*hash, canonical.hash)) {
    return Err(fmt::format("Stored genesis hash metadata does not match this binary's canonical identity {}: {}",
                           canonical.hash, genesis_identities(store, meta, canonical.hash)));
  }
  return {};
}

}  // namespace velta::genesis
