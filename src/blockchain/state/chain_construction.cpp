#include "blockchain/state/chain_construction.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "blockchain/genesis_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/recent_hashes.hpp"
#include "genesis/genesis_records.hpp"
#include "genesis/manifest_checks.hpp"
#include "netparams/network.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::blockchain {
namespace {

// What construction reads from the database, gathered in one blocking job.
struct ConstructionReads {
  std::uint64_t accounts_committed_slot = 0;
  std::uint64_t latest_block_height = 0;
  bool has_account_rows = false;
  std::optional<account::AccountData> check_account;
  bool validators_cf = false;
  std::vector<std::pair<std::string, genesis::ValidatorInfo>> validators;  // base58 key, record
};

ConstructionReads construction_read_database(const storage::Database& db) {
  ConstructionReads r;
  r.accounts_committed_slot = storage::read_accounts_committed_slot(db).value_or(0);
  auto latest = storage::load_latest_block_index(db);
  r.latest_block_height = latest ? *latest : 0;
  storage::Store& store = db.db();
  if (storage::ColumnFamily accounts = store.cf(storage::ACCOUNTS_CF)) {
    auto cursor = store.cursor(accounts);
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      if (!util::is_valid_utf8(cursor.key())) continue;
      if (storage::decode_account_value(Bytes(cursor.value().begin(), cursor.value().end()))) {
        r.has_account_rows = true;
        break;
      }
    }
    r.check_account =
        storage::decode_account_value(storage::read_cf_value(accounts, db, netparams::built_in_network().check_account));
  }
  if (storage::ColumnFamily validators = store.cf(storage::VALIDATORS_CF)) {
    r.validators_cf = true;
    auto cursor = store.cursor(validators);
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      auto record = genesis::decode_validator_record(cursor.value());
      if (!record) continue;
      r.validators.emplace_back(util::base58_encode(cursor.key()), *record);
    }
  }
  return r;
}

void construction_hydrate_caches(util::LruMap<std::string, u128>& cache,
                                 std::span<const genesis::GenesisAccount> accounts) {
  for (const auto& a : accounts) {
    if (genesis::account_type_of(a) != genesis::kAccountTypeBalance) continue;
    if (a.balance != 0) cache.put(a.public_key, a.balance);
    // Storage stays absent without a storage_string, as the genesis rows are written.
    account::ACCOUNTS().insert(a.public_key, account::make_account_entry(genesis::genesis_account_data(a)));
  }
}

}  // namespace

void for_each_account_entry(const std::function<void(const std::string&, const account::AccountEntry&)>& visit) {
  for (const auto& a : genesis::embedded_genesis_manifest()->accounts) {
    if (auto entry = account::ACCOUNTS().get(a.public_key)) visit(a.public_key, entry);
  }
}

Result<u128> check_genesis_supply(std::span<const genesis::GenesisAccount> accounts) {
  u128 total = 0;
  for (const auto& a : accounts) total += a.balance;
  const u128 cap = genesis::MAX_SUPPLY;
  if (total > cap) {
    return Err(fmt::format("FATAL: Genesis total supply {} exceeds MAX_SUPPLY {}  -  aborting", u128_to_string(total),
                           u128_to_string(cap)));
  }
  const double percent = static_cast<double>(total) / static_cast<double>(genesis::MAX_SUPPLY) * 100.0;
  VLOG_INFO(kChainLogTarget, "Supply cap check passed: genesis {} <= MAX_SUPPLY {} ({:.4f}% of cap)",
            u128_to_string(total), u128_to_string(cap), percent);
  return total;
}

runtime::Task<Result<Blockchain>> construct_blockchain(std::shared_ptr<const storage::Database> db,
                                                       bool allow_genesis_writes) {
  Block genesis_block = create_genesis_block();
  auto genesis_bytes = util::hex_decode(genesis_block.hash);
  if (!genesis_bytes) co_return Err("Failed to decode genesis hash hex string: " + genesis_bytes.error());
  if (genesis_bytes->size() != 32) co_return Err(std::string("Genesis hash is not 32 bytes long"));
  Hash32 genesis_hash{};
  std::copy(genesis_bytes->begin(), genesis_bytes->end(), genesis_hash.begin());
  record_recent_hash(genesis_hash, genesis_block.slot);
  VLOG_INFO(kChainLogTarget, "Primed RECENT_HASHES with genesis block hash: {}", genesis_block.hash);
  VLOG_INFO(kChainLogTarget, "Pinning Genesis header to cluster ID: [{}]",
            fmt::join(netparams::cluster_identifier(), ", "));

  Blockchain chain;
  chain.index_block_hash(genesis_block.hash, genesis_block.index);

  const std::vector<genesis::GenesisAccount> accounts = genesis::embedded_genesis_manifest()->accounts;
  auto supply = check_genesis_supply(accounts);
  if (!supply) co_return Err(std::move(supply).error());

  auto read_job = [db] { return construction_read_database(*db); };
  ConstructionReads reads = co_await runtime::run_blocking(std::move(read_job));

  std::size_t stake_count = 0;
  std::size_t vote_count = 0;
  for (const auto& a : accounts) {
    if (a.account_type && *a.account_type == genesis::kAccountTypeStake) ++stake_count;
    if (a.account_type && *a.account_type == genesis::kAccountTypeVote) ++vote_count;
  }

  if (!allow_genesis_writes) {
    VLOG_INFO(kChainLogTarget,
              "[GENESIS] Account cache hydration skipped for existing state (allow_genesis_writes={}, "
              "accounts_committed_slot={}, latest_block_height={}, has_account_rows={})",
              allow_genesis_writes, reads.accounts_committed_slot, reads.latest_block_height, reads.has_account_rows);
  } else {
    auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
    construction_hydrate_caches(*cache, accounts);
    VLOG_INFO(kChainLogTarget, "[GENESIS] Hydrated {} regular account balances from the atomically committed manifest",
              cache->size());
  }

  if (reads.check_account) {
    const std::string_view key = netparams::built_in_network().check_account;
    VLOG_INFO(kChainLogTarget, "[GENESIS VERIFY] {} Balance = {}", key, u128_to_string(reads.check_account->balance));
    // The expected value is the check account's balance in this network's genesis manifest.
    const auto in_genesis = std::find_if(accounts.begin(), accounts.end(),
                                         [&](const genesis::GenesisAccount& a) { return a.public_key == key; });
    if (in_genesis != accounts.end()) {
      const std::uint64_t expected = in_genesis->balance;
      if (reads.check_account->balance == expected) {
        VLOG_INFO(kChainLogTarget, "[GENESIS VERIFY] Balance matches expected genesis value {}", expected);
      } else {
        VLOG_WARN(kChainLogTarget,
                  "[GENESIS VERIFY] Balance {} differs from expected genesis {} (may be from prior state)",
                  u128_to_string(reads.check_account->balance), expected);
      }
    }
  }
  VLOG_INFO(kChainLogTarget, "Genesis initialized: {} total accounts ({} stake, {} vote, {} balance)", accounts.size(),
            stake_count, vote_count, accounts.size() - stake_count - vote_count);

  ValidatorList validators;
  if (!reads.validators_cf) VLOG_WARN(kChainLogTarget, "[GENESIS LOAD] VALIDATORS_CF not found in database");
  for (auto& [key, record] : reads.validators) {
    validators.total_stake = record.stake > UINT64_MAX - validators.total_stake ? UINT64_MAX
                                                                                : validators.total_stake + record.stake;
    VLOG_INFO(kChainLogTarget, "[GENESIS LOAD] Loaded validator {} with stake {} from database",
              std::string_view(key).substr(0, 12), record.stake);
    validators.validators.push_back(record);
  }
  VLOG_INFO(kChainLogTarget, "[GENESIS LOAD] Loaded {} validators with total stake {} into memory",
            validators.validators.size(), validators.total_stake);
  chain.leader_view = std::make_shared<LeaderView>(std::move(validators));

  chain.latest_block_hash = genesis_block.hash;
  chain.slot_positions.emplace(genesis_block.slot, 0);
  chain.chain.push_back(std::move(genesis_block));

  for_each_account_entry([&](const std::string& key, const account::AccountEntry& entry) {
    if (auto data = entry->try_read()) chain.balances.insert_or_assign(key, (*data)->balance);
  });
  VLOG_INFO(kChainLogTarget, "[FIX-8E] Seeded {} genesis balances into RAM overlay", chain.balances.size());

  chain.total_supply = *supply;
  VLOG_INFO(kChainLogTarget, "Genesis state created successfully. Genesis block hash indexed.");
  co_return chain;
}

}  // namespace velta::blockchain
