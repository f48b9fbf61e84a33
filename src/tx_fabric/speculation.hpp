#pragma once
// Speculative pre-execution: admitted transactions run against an in-memory account view
// and the outcome is kept per tx_hash until block sealing removes it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {

struct SpeculationKeySets {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};

// The keys a transaction of `type_name` reads and writes: a "Vote" writes `from` only; a
// "Transfer" or "EvmTransfer" reads and writes both parties; any other type reads and
// writes `from`; a "ContractCall" also reads "kv:{contract}:{key}" per access-list entry and
// writes the writable ones. Empty texts are left out, and no key repeats.
SpeculationKeySets speculation_key_sets(std::string_view type_name, const std::string& from, const std::string& to,
                                        const std::vector<transaction::KvAccess>& kv_access_list);

struct SpeculativeAccount {
  u128 balance = 0;
  std::optional<Bytes> data;
  std::uint64_t version = 0;
};

struct SpeculationRead {
  std::string key;
  SpeculativeAccount value;
};

struct SpeculationRecord {
  std::string type_name;
  std::vector<SpeculationRead> reads;
  std::vector<std::pair<std::string, u128>> writes;  // new balances
  bool success = false;
  std::optional<std::string> failure;
  std::uint64_t fee = 0;
  std::uint64_t elapsed_us = 0;
};

// Records kept at most; beyond it new records are not stored until sealing removes some.
inline constexpr std::size_t kDefaultSpeculationRecordCap = 65'536;

class SpeculativeEngine {
 public:
  explicit SpeculativeEngine(bool enabled, std::size_t record_cap = kDefaultSpeculationRecordCap);
  SpeculativeEngine(const SpeculativeEngine&) = delete;
  SpeculativeEngine& operator=(const SpeculativeEngine&) = delete;

  bool enabled() const noexcept { return enabled_; }

  // Pre-executes one transaction by the rule of its type and stores the record under
  // `tx_hash` (replacing an earlier one). Does nothing when the engine is off.
  void speculate_transaction(const std::string& tx_hash, std::string_view type_name, const std::string& from,
                             const std::string& to, u128 amount, std::uint64_t fee,
                             const std::vector<transaction::KvAccess>& kv_access_list);

  void set_account(const std::string& key, SpeculativeAccount account);
  std::optional<SpeculationRecord> record(const std::string& tx_hash) const;
  // Block sealing's removal; answers how many records were removed.
  std::size_t remove_records(const std::vector<std::string>& tx_hashes);
  std::size_t record_count() const;
  std::uint64_t speculated() const;

 private:
  SpeculativeAccount account_view(const std::string& key) const;

  const bool enabled_;
  const std::size_t record_cap_;
  mutable std::mutex accounts_mutex_;
  std::unordered_map<std::string, SpeculativeAccount> accounts_;
  mutable std::mutex records_mutex_;
  std::unordered_map<std::string, SpeculationRecord> records_;
  std::uint64_t speculated_ = 0;  // guarded by records_mutex_
};

// The process-wide engine that start-up creates; empty before.
bool init_speculative_engine(std::shared_ptr<SpeculativeEngine> engine);
std::shared_ptr<SpeculativeEngine> speculative_engine();

}  // namespace velta::tx_fabric
