#include "blockchain/execution/tarsel_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "blockchain/execution/block_helpers.hpp"
#include "crypto/blake3.hpp"
#include "util/env.hpp"

namespace velta::blockchain {
namespace {

constexpr std::string_view kAccountLockTag = "VELTA_LUMET_ACCOUNT_LOCK_V1";
static_assert(kAccountLockTag.size() == 27);

std::uint64_t tarsel_process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

ByteView tarsel_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void tarsel_add(std::vector<std::string>& list, const std::string& text) {
  if (!text.empty()) list.push_back(text);
}

void tarsel_sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void tarsel_add_lock_key(StateKeySet& set, std::string_view account) {
  if (auto key = account_lock_key(account)) set.insert(*key);
}

bool tarsel_writes_to(transaction::TransactionType type) {
  using transaction::TransactionType;
  switch (type) {
    case TransactionType::Transfer:
    case TransactionType::EvmTransfer:
    case TransactionType::StakeDelegate:
    case TransactionType::StakeUndelegate:
    case TransactionType::ContractCall:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t StateKeyHash::operator()(const Hash32& key) const noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, key.data(), sizeof word);
  word ^= tarsel_process_seed();
  word ^= word >> 33;
  word *= 0xff51afd7ed558ccdULL;
  word ^= word >> 33;
  return static_cast<std::size_t>(word);
}

AccessSets tx_access_sets(std::string_view type_name, const std::string& from, const std::string& to,
                          const std::vector<transaction::KvAccess>& kv_access_list) {
  AccessSets sets;
  if (type_name == "Vote") {
    tarsel_add(sets.writes, from);
  } else if (type_name == "ContractCall") {
    for (const std::string* account : {&from, &to}) {
      tarsel_add(sets.reads, *account);
      tarsel_add(sets.writes, *account);
    }
    for (const auto& entry : kv_access_list) {
      std::string key = fmt::format("kv:{}:{}", entry.contract, entry.key);
      if (entry.writable) sets.writes.push_back(key);
      sets.reads.push_back(std::move(key));
    }
  } else if (type_name == "ContractDeploy") {
    tarsel_add(sets.reads, from);
    tarsel_add(sets.writes, from);
    tarsel_add(sets.writes, to);
  } else if (type_name == "StakeDelegate" || type_name == "StakeUndelegate" || type_name == "ValidatorExit" ||
             type_name == "RegisterValidator") {
    tarsel_add(sets.reads, from);
    tarsel_add(sets.writes, from);
  } else {
    for (const std::string* account : {&from, &to}) {
      tarsel_add(sets.reads, *account);
      tarsel_add(sets.writes, *account);
    }
  }
  tarsel_sort_unique(sets.reads);
  tarsel_sort_unique(sets.writes);
  return sets;
}

AccessSets transaction_access_sets(const std::vector<std::string>& read_set, const std::vector<std::string>& write_set,
                                   std::string_view type_name, const std::string& from, const std::string& to,
                                   const std::vector<transaction::KvAccess>& kv_access_list) {
  if (!read_set.empty() || !write_set.empty()) return AccessSets{read_set, write_set};
  return tx_access_sets(type_name, from, to, kv_access_list);
}

std::optional<Hash32> account_lock_key(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string owned(trimmed);
  if (owned.size() == 42 && owned.starts_with("0x")) {
    for (char& c : owned) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::uint8_t length[8];
  std::uint64_t n = owned.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  crypto::Blake3Hasher hasher;
  hasher.update(tarsel_bytes(kAccountLockTag));
  hasher.update(ByteView(length, sizeof length));
  hasher.update(tarsel_bytes(owned));
  return hasher.finalize();
}

Hash32 kv_access_key(std::string_view contract, std::string_view key) {
  crypto::Blake3Hasher hasher;
  hasher.update(tarsel_bytes(contract));
  hasher.update(tarsel_bytes("::"));
  hasher.update(tarsel_bytes(key));
  return hasher.finalize();
}

const Hash32& token_state_key() {
  static const Hash32 key = crypto::blake3(tarsel_bytes("qmx:global-state"));
  return key;
}

PreparedTx prepare_transaction(const transaction::Transaction& tx, std::uint32_t index, const Hash32& hash) {
  PreparedTx p;
  const AccessSets sets = transaction_access_sets(tx.read_set, tx.write_set, transaction::to_string(tx.transaction_type),
                                                  tx.from, tx.to, tx.kv_access_list);
  for (const auto& account : sets.reads) tarsel_add_lock_key(p.read_keys, account);
  tarsel_add_lock_key(p.write_keys, tx.from);
  for (const auto& account : sets.writes) tarsel_add_lock_key(p.write_keys, account);
  if (tarsel_writes_to(tx.transaction_type)) tarsel_add_lock_key(p.write_keys, tx.to);
  if (tx.transaction_type == transaction::TransactionType::TokenOp) p.write_keys.insert(token_state_key());
  for (const auto& entry : tx.kv_access_list) {
    const Hash32 key = kv_access_key(entry.contract, entry.key);
    p.kv_access.insert_or_assign(key, entry.writable);
    (entry.writable ? p.write_keys : p.read_keys).insert(key);
  }
  p.hash = hash;
  p.prepared_at = std::chrono::steady_clock::now();
  p.tx_index = index;
  p.initial_read_keys = p.read_keys;
  p.initial_write_keys = p.write_keys;
  return p;
}

std::vector<PreparedTx> prepare_transactions(const std::vector<transaction::Transaction>& transactions) {
  std::vector<PreparedTx> out;
  out.reserve(transactions.size());
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    out.push_back(prepare_transaction(transactions[i], static_cast<std::uint32_t>(i), transaction_hash(transactions[i])));
  }
  return out;
}

std::vector<Wavefront> tarsel_conflict_sets(std::uint64_t max_wavefront_size, std::vector<PreparedTx> prepared) {
  const std::size_t limit = max_wavefront_size == 0 ? 1 : static_cast<std::size_t>(max_wavefront_size);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto after = [](std::size_t at) { return at == kMax ? kMax : at + 1; };
  std::vector<Wavefront> waves;
  std::vector<PreparedTx> unkeyed;
  std::unordered_map<Hash32, std::size_t, StateKeyHash> last_write;
  std::unordered_map<Hash32, std::size_t, StateKeyHash> last_access;
  std::vector<Hash32> reads;
  std::vector<Hash32> writes;
  for (auto& tx : prepared) {
    if (tx.read_keys.empty() && tx.write_keys.empty() && tx.kv_access.empty()) {
      unkeyed.push_back(std::move(tx));
      continue;
    }
    reads.assign(tx.read_keys.begin(), tx.read_keys.end());
    writes.assign(tx.write_keys.begin(), tx.write_keys.end());
    for (const auto& [key, written] : tx.kv_access) (written ? writes : reads).push_back(key);

    std::size_t pos = 0;
    for (const auto& key : reads) {
      if (auto it = last_write.find(key); it != last_write.end()) pos = std::max(pos, after(it->second));
    }
    for (const auto& key : writes) {
      if (auto it = last_access.find(key); it != last_access.end()) pos = std::max(pos, after(it->second));
    }
    while (pos < waves.size() && waves[pos].transactions.size() >= limit) ++pos;
    while (waves.size() <= pos) {
      waves.emplace_back();
      waves.back().index = waves.size() - 1;
    }
    Wavefront& wave = waves[pos];
    wave.keys.insert(reads.begin(), reads.end());
    wave.keys.insert(writes.begin(), writes.end());
    // The maxima are kept: a reader placed earlier must not pull a key's mark below a later one.
    for (const auto& key : reads) {
      auto& at = last_access.try_emplace(key, pos).first->second;
      at = std::max(at, pos);
    }
    for (const auto& key : writes) {
      auto& at = last_access.try_emplace(key, pos).first->second;
      at = std::max(at, pos);
      auto& w = last_write.try_emplace(key, pos).first->second;
      w = std::max(w, pos);
    }
    wave.transactions.push_back(std::move(tx));
  }
  for (auto& tx : unkeyed) {
    waves.emplace_back();
    waves.back().index = waves.size() - 1;
    waves.back().transactions.push_back(std::move(tx));
  }
  return waves;
}

}  // namespace velta::blockchain
