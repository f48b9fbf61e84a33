#pragma once
// Scheduling a block for parallel execution: the accounts and keys a transaction reads and
// writes, the 32-byte state keys derived from them, and the split of a block into wavefronts
// whose members touch no common state in a conflicting way. Pure functions of the block.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

// Hashes a 32-byte state key with a per-process random seed.
struct StateKeyHash {
  std::size_t operator()(const Hash32& key) const noexcept;
};
using StateKeySet = std::unordered_set<Hash32, StateKeyHash>;

// Read and write sets of account (and "kv:{contract}:{key}") texts.
struct AccessSets {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};

// The type rule alone: only "ContractCall" reads the access list; "Vote" writes `from`; the
// staking types read and write `from`; "ContractDeploy" reads `from` and writes `from`, `to`;
// every other name reads and writes `from` and `to`. Empty texts are left out; each list is
// sorted ascending without duplicates.
AccessSets tx_access_sets(std::string_view type_name, const std::string& from, const std::string& to,
                          const std::vector<transaction::KvAccess>& kv_access_list);

// The declared read_set / write_set when either is non-empty (copied as they stand), else
// tx_access_sets.
AccessSets transaction_access_sets(const std::vector<std::string>& read_set, const std::vector<std::string>& write_set,
                                   std::string_view type_name, const std::string& from, const std::string& to,
                                   const std::vector<transaction::KvAccess>& kv_access_list);

// BLAKE3("VELTA_LUMET_ACCOUNT_LOCK_V1" || u64 LE length || text) of the trimmed text; a
// 42-byte "0x..." text is lower-cased first. None for an empty text.
std::optional<Hash32> account_lock_key(std::string_view text);
// BLAKE3(contract || "::" || key).
Hash32 kv_access_key(std::string_view contract, std::string_view key);
// BLAKE3("qmx:global-state"): written by every token operation.
const Hash32& token_state_key();

struct PreparedTx {
  std::chrono::steady_clock::time_point prepared_at;
  StateKeySet read_keys;
  StateKeySet write_keys;
  StateKeySet initial_read_keys;
  StateKeySet initial_write_keys;
  std::unordered_map<Hash32, bool, StateKeyHash> kv_access;  // true: written
  Hash32 hash{};
  std::uint32_t tx_index = 0;
};

// One record per transaction, in block order.
std::vector<PreparedTx> prepare_transactions(const std::vector<transaction::Transaction>& transactions);
// The record of one transaction at `index` whose transaction hash is already known.
PreparedTx prepare_transaction(const transaction::Transaction& tx, std::uint32_t index, const Hash32& hash);

struct Wavefront {
  std::vector<PreparedTx> transactions;  // block order
  StateKeySet keys;
  std::size_t index = 0;
};

// Splits the prepared block: each keyed transaction goes to the earliest wavefront after every
// conflicting earlier one that still has room (`max_wavefront_size`, 0 counts as 1); a
// transaction without any key gets a wavefront of its own at the end.
std::vector<Wavefront> tarsel_conflict_sets(std::uint64_t max_wavefront_size, std::vector<PreparedTx> prepared);

}  // namespace velta::blockchain
