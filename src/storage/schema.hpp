#pragma once
// Schema of the node's RocksDB databases: every column family with its key layout and
// value encoding, the well-known keys, and the schema version.
//
// Notation: be8(n) = u64 as 8 bytes big-endian (byte order = numeric order); le8(n) = u64
// as 8 bytes little-endian; "text" = UTF-8 bytes without terminator or length prefix;
// "compact" = the compact record encoding of codec/compact.hpp.
//
// The family names are case-sensitive and exact; two are upper-case. The order of
// MAIN_COLUMN_FAMILIES is the open order, the order missing families are created in and
// the order of emptiness scans. Only Database::initialize creates families.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velta::storage {

// Bumped when a family or a record layout below changes meaning.
inline constexpr std::uint32_t kSchemaVersion = 1;

// ---- Main database ---------------------------------------------------------------------

// RocksDB's own family. key: "peers" -> the peer registry's stored peer list (compact list of
// StoredPeer, blockchain/stored_peer.hpp).
inline constexpr std::string_view DEFAULT_CF = "default";
// key: account address text (base58) -> compact AccountData (16-byte LE balance, optional
// byte string).
inline constexpr std::string_view ACCOUNTS_CF = "accounts";
// key: "slot_{slot}_{account}" -> offset and length in the slot's account file (le8 each).
inline constexpr std::string_view APPENDVEC_OFFSETS_CF = "appendvec_offsets";
// key: be8(block index) -> stored block bytes (compact Block, or the "VLBLKV4C" form);
// "latest_block" -> the stored bytes of the latest block itself. Older text keys
// "[block_]{decimal}" may exist (parse_block_key).
inline constexpr std::string_view BLOCKS_CF = "blocks";
// key: shard id and block number -> compact ShardBlock.
inline constexpr std::string_view SHARD_BLOCKS_CF = "shard_blocks";
inline constexpr std::string_view TRANSACTIONS_CF = "transactions";
// key: a known peer's UDP gossip address text ("ip:port", IPv6 in brackets) -> empty.
inline constexpr std::string_view PEERS_CF = "peers";
// key: transaction_id text -> compact Transaction.
inline constexpr std::string_view UNCONFIRMED_TX_CF = "unconfirmed_transactions";
// key: transaction_id text -> compact Transaction.
inline constexpr std::string_view CONFIRMED_TX_CF = "confirmed_transactions";
// key: signature text, its lower-case form, "{from}_{ts}", "{to}_{ts}", "addr_{from}_{ts}",
// "addr_{to}_{ts}" -> the transaction's key in confirmed_transactions (text).
inline constexpr std::string_view TRANSACTION_INDEX_CF = "transaction_index";
inline constexpr std::string_view COMMIT_LOG_CF = "commit_log";
// key: "commit_{decimal index}" -> compact PendingBlockCommit.
inline constexpr std::string_view PENDING_BLOCK_COMMITS_CF = "pending_block_commits";
inline constexpr std::string_view CONTRACT_VERSIONS_CF = "contract_versions";
inline constexpr std::string_view CONTRACT_METADATA_CF = "contract_metadata";
inline constexpr std::string_view CONTRACTS_CF = "contracts";
inline constexpr std::string_view CONTRACT_KV_CF = "contract_kv";
// Indexer records: "idx_tx:", "idx_addr:", "idx_act:", "idx_blk:", "idx_s2h:", "idx_stats";
// and BLOCK_HASH_INDEX_PREFIX + block hash text -> the block's key in `blocks`.
inline constexpr std::string_view INDEXES_CF = "indexes";
inline constexpr std::string_view SNAPSHOTS_CF = "snapshots";
inline constexpr std::string_view PONC_SCORES_CF = "ponc_scores";
inline constexpr std::string_view INFLATION_EPOCH_CF = "INFLATION_EPOCH_CF";
inline constexpr std::string_view PORTS_CF = "ports";
// key: validator public key text -> status bytes as the sender encoded them.
inline constexpr std::string_view VALIDATOR_STATUS_CF = "validator_status";
inline constexpr std::string_view EVIDENCE_CF = "evidence";
// "val_total:{validator b58}" -> le8 total stake; "deleg:{delegator}:{validator}" ->
// compact DelegationRecord (120 bytes).
inline constexpr std::string_view STAKE_CF = "stakes";
inline constexpr std::string_view REWARD_SLOTS_CF = "REWARD_SLOTS_CF";
// key: le8(slot) -> leader public key text.
inline constexpr std::string_view LEADER_SCHEDULE_CF = "leader_schedule";
// key: be8(slot) ++ 32-byte validator key ++ 32-byte block hash (72 bytes) -> compact
// SignedVote.
inline constexpr std::string_view FINALITY_VOTES_CF = "finality_votes";
inline constexpr std::string_view ACCOUNT_INDEX_CF = "account_index";
inline constexpr std::string_view ACCOUNT_HISTORY_CF = "account_history";
inline constexpr std::string_view ACCOUNT_MAPPINGS_CF = "account_mappings";
inline constexpr std::string_view BUFFERED_BLOCKS_CF = "buffered_blocks";
inline constexpr std::string_view LEDGER_LOG_CF = "ledger_log";
// Single named values; see the META_* keys below.
inline constexpr std::string_view META_CF = "meta_cf";
// key: 32 raw validator key bytes -> compact ValidatorInfo (58 bytes).
inline constexpr std::string_view VALIDATORS_CF = "validators_cf";
inline constexpr std::string_view VALIDATOR_REGISTRATIONS_CF = "validator_registrations";
// key: be8(slot) -> finalized block hash text.
inline constexpr std::string_view FINALIZED_HASHES_CF = "finalized_hashes";
// key: account public key text -> compact ProgramAccount (vote program).
inline constexpr std::string_view VOTE_ACCOUNTS_CF = "vote_accounts";
// key: account public key text -> compact ProgramAccount (stake program).
inline constexpr std::string_view STAKE_ACCOUNTS_CF = "stake_accounts";
inline constexpr std::string_view UNDO_LOG_CF = "undo_log";
inline constexpr std::string_view STATE_ANCHOR_CF = "state_anchor";
// JSON log records per transaction.
inline constexpr std::string_view TRANSACTION_LOGS_CF = "transaction_logs";
// Text keys with a prefix per enterprise record kind -> opaque bytes.
inline constexpr std::string_view ENTERPRISE_CF = "enterprise";
// EVM state: nonces by address key, code by code hash, storage by 20-byte address ++
// be 32-byte slot, "ch:"/"rem:" metadata by address, logs under "b:" and "t:".
inline constexpr std::string_view EVM_NONCES_CF = "evm_nonces";
inline constexpr std::string_view EVM_CODE_CF = "evm_code";
inline constexpr std::string_view EVM_STORAGE_CF = "evm_storage";
inline constexpr std::string_view EVM_META_CF = "evm_meta";
inline constexpr std::string_view EVM_LOGS_CF = "evm_logs";
// key: be8(block index) -> compact state-delta body.
inline constexpr std::string_view STATE_DELTAS_CF = "state_deltas";

inline constexpr std::array<std::string_view, 48> MAIN_COLUMN_FAMILIES = {
    DEFAULT_CF,          ACCOUNTS_CF,          APPENDVEC_OFFSETS_CF,       BLOCKS_CF,
    SHARD_BLOCKS_CF,     TRANSACTIONS_CF,      PEERS_CF,                   UNCONFIRMED_TX_CF,
    CONFIRMED_TX_CF,     TRANSACTION_INDEX_CF, COMMIT_LOG_CF,              PENDING_BLOCK_COMMITS_CF,
    CONTRACT_VERSIONS_CF, CONTRACT_METADATA_CF, CONTRACTS_CF,              CONTRACT_KV_CF,
    INDEXES_CF,          SNAPSHOTS_CF,         PONC_SCORES_CF,             INFLATION_EPOCH_CF,
    PORTS_CF,            VALIDATOR_STATUS_CF,  EVIDENCE_CF,                STAKE_CF,
    REWARD_SLOTS_CF,     LEADER_SCHEDULE_CF,   FINALITY_VOTES_CF,          ACCOUNT_INDEX_CF,
    ACCOUNT_HISTORY_CF,  ACCOUNT_MAPPINGS_CF,  BUFFERED_BLOCKS_CF,         LEDGER_LOG_CF,
    META_CF,             VALIDATORS_CF,        VALIDATOR_REGISTRATIONS_CF, FINALIZED_HASHES_CF,
    VOTE_ACCOUNTS_CF,    STAKE_ACCOUNTS_CF,    UNDO_LOG_CF,                STATE_ANCHOR_CF,
    TRANSACTION_LOGS_CF, ENTERPRISE_CF,        EVM_NONCES_CF,              EVM_CODE_CF,
    EVM_STORAGE_CF,      EVM_META_CF,          EVM_LOGS_CF,                STATE_DELTAS_CF,
};

// ---- Ledger database -------------------------------------------------------------------
// Same layouts as the main families of the same name; `blocks` holds be8(index) -> stored
// block bytes and "latest_block" -> the latest block's stored bytes.
inline constexpr std::array<std::string_view, 20> LEDGER_COLUMN_FAMILIES = {
    "default",          "accounts",          "blocks",       "transactions",  "peers",
    "confirmed_transactions", "unconfirmed_transactions", "commit_log", "indexes", "transaction_index",
    "snapshots",        "ponc_scores",       "ports",        "validator_status", "evidence",
    "contract_versions", "contract_kv",      "contracts",    "appendvec_offsets", "stakes",
};

// ---- Well-known keys -------------------------------------------------------------------

// blocks: the latest-block pointer (value: the block's stored bytes).
inline constexpr std::string_view LATEST_BLOCK_KEY = "latest_block";
// meta_cf: be8(index) of the latest block.
inline constexpr std::string_view META_LATEST_BLOCK_INDEX = "latest_block_index";
// meta_cf: hash text of the latest block.
inline constexpr std::string_view META_LATEST_BLOCK_HASH = "latest_block_hash";
// meta_cf: be8(slot) of the last finalized slot.
inline constexpr std::string_view META_LAST_FINALIZED_SLOT = "last_finalized_slot";
// meta_cf: be8(slot) up to which account state is committed.
inline constexpr std::string_view META_ACCOUNTS_COMMITTED_SLOT = "accounts_committed_slot";
// meta_cf: be8(index) and the hash text of the block the account commit marker names; written
// with META_ACCOUNTS_COMMITTED_SLOT in one batch.
inline constexpr std::string_view META_ACCOUNTS_COMMITTED_INDEX = "accounts_committed_index";
inline constexpr std::string_view META_ACCOUNTS_COMMITTED_HASH = "accounts_committed_hash";
// meta_cf: the persisted tower records (opaque here).
inline constexpr std::string_view META_TOWER_STATE = "vornic_tower_state_v1";
inline constexpr std::string_view META_TOWER_RECOVERY_STATE = "vornic_tower_recovery_state_v1";
// meta_cf: genesis markers (the manifest commitment text) and the genesis hash text.
inline constexpr std::string_view META_GENESIS_STATE_INITIALIZED = "genesis_state_initialized_v1";
inline constexpr std::string_view META_GENESIS_MANIFEST_COMMITMENT = "genesis_manifest_commitment_v1";
inline constexpr std::string_view META_GENESIS_HASH = "genesis_hash";
// meta_cf: be 16-byte burned supply.
inline constexpr std::string_view META_BURNED_SUPPLY = "burned_supply";
// indexes: prefix of the block-hash record; the rest of the key is the hash text, the
// value the key of that block in `blocks`.
inline constexpr std::string_view BLOCK_HASH_INDEX_PREFIX = "blk_hash:";
// stakes: prefix of a validator's total stake, followed by its public key text.
inline constexpr std::string_view STAKE_TOTAL_PREFIX = "val_total:";

namespace schema_detail {
template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}
template <std::size_t N, std::size_t M>
constexpr bool subset_of(const std::array<std::string_view, N>& small, const std::array<std::string_view, M>& big) {
  for (auto name : small) {
    bool found = false;
    for (auto other : big) found = found || name == other;
    if (!found) return false;
  }
  return true;
}
}  // namespace schema_detail

static_assert(schema_detail::all_distinct(MAIN_COLUMN_FAMILIES));
static_assert(schema_detail::all_distinct(LEDGER_COLUMN_FAMILIES));
static_assert(MAIN_COLUMN_FAMILIES.front() == DEFAULT_CF && MAIN_COLUMN_FAMILIES.back() == STATE_DELTAS_CF);
static_assert(MAIN_COLUMN_FAMILIES[32] == META_CF);
static_assert(schema_detail::subset_of(LEDGER_COLUMN_FAMILIES, MAIN_COLUMN_FAMILIES));

}  // namespace velta::storage
