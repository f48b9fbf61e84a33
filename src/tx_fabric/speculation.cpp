#include "tx_fabric/speculation.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

constexpr std::string_view kSpeculationLogTarget = "velta_blockchain::speculation";

void speculation_add_key(std::vector<std::string>& keys, const std::string& key) {
  if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(key);
}

bool speculation_is_contract_key(const std::string& key) { return key.rfind("kv:", 0) == 0; }

std::mutex g_speculation_engine_mutex;
std::shared_ptr<SpeculativeEngine> g_speculation_engine;

}  // namespace

SpeculationKeySets speculation_key_sets(std::string_view type_name, const std::string& from, const std::string& to,
                                        const std::vector<transaction::KvAccess>& kv_access_list) {
  SpeculationKeySets sets;
  if (type_name == "Vote") {
    speculation_add_key(sets.writes, from);
    return sets;
  }
  speculation_add_key(sets.reads, from);
  speculation_add_key(sets.writes, from);
  if (type_name == "Transfer" || type_name == "EvmTransfer") {
    speculation_add_key(sets.reads, to);
    speculation_add_key(sets.writes, to);
  }
  if (type_name == "ContractCall") {
    for (const auto& kv : kv_access_list) {
      std::string key = fmt::format("kv:{}:{}", kv.contract, kv.key);
      speculation_add_key(sets.reads, key);
      if (kv.writable) speculation_add_key(sets.writes, key);
    }
  }
  return sets;
}

SpeculativeEngine::SpeculativeEngine(bool enabled, std::size_t record_cap) : enabled_(enabled), record_cap_(record_cap) {}

SpeculativeAccount SpeculativeEngine::account_view(const std::string& key) const {
  std::lock_guard lock(accounts_mutex_);
  auto it = accounts_.find(key);
  return it == accounts_.end() ? SpeculativeAccount{} : it->second;
}

void SpeculativeEngine::set_account(const std::string& key, SpeculativeAccount account) {
  std::lock_guard lock(accounts_mutex_);
  accounts_[key] = std::move(account);
}

void SpeculativeEngine::speculate_transaction(const std::string& tx_hash, std::string_view type_name,
                                              const std::string& from, const std::string& to, u128 amount,
                                              std::uint64_t fee,
                                              const std::vector<transaction::KvAccess>& kv_access_list) {
  if (!enabled_) return;
  const auto started = std::chrono::steady_clock::now();
  const SpeculationKeySets sets = speculation_key_sets(type_name, from, to, kv_access_list);

  SpeculationRecord rec;
  rec.type_name = std::string(type_name);
  rec.fee = fee;
  auto snapshot = [&](const std::string& key) {
    if (speculation_is_contract_key(key)) return;
    for (const auto& r : rec.reads) {
      if (r.key == key) return;
    }
    rec.reads.push_back(SpeculationRead{key, account_view(key)});
  };
  for (const auto& k : sets.reads) snapshot(k);
  for (const auto& k : sets.writes) snapshot(k);
  auto balance_of = [&](const std::string& key) -> u128 {
    for (const auto& r : rec.reads) {
      if (r.key == key) return r.value.balance;
    }
    return 0;
  };

  const u128 sender = balance_of(from);
  const u128 need = saturating_add(amount, static_cast<u128>(fee));
  auto insufficient = [&](u128 required) {
    return fmt::format("Insufficient balance: have {}, need {}", u128_to_string(sender), u128_to_string(required));
  };
  if (type_name == "Transfer" || type_name == "EvmTransfer") {
    if (sender >= need) {
      rec.writes.emplace_back(from, sender - need);
      if (!to.empty()) rec.writes.emplace_back(to, saturating_add(balance_of(to), amount));
    } else {
      rec.failure = insufficient(need);
    }
  } else if (type_name == "StakeDelegate" || type_name == "RegisterValidator") {
    if (sender >= need) rec.writes.emplace_back(from, sender - need);
    else rec.failure = insufficient(need);
  } else if (type_name == "StakeUndelegate" || type_name == "ValidatorExit") {
    if (sender >= fee) rec.writes.emplace_back(from, sender - fee);
    else rec.failure = insufficient(fee);
  } else if (type_name == "Vote") {
    if (sender >= fee) rec.writes.emplace_back(from, sender - fee);
    else rec.failure = "Insufficient fee balance for vote";
  } else if (type_name == "ContractCall" || type_name == "ContractDeploy") {
    if (sender < fee) rec.failure = "Insufficient fee balance for contract";
  } else if (sender < fee) {
    rec.failure = "Insufficient balance";
  }
  rec.success = !rec.failure.has_value();
  rec.elapsed_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());

  std::lock_guard lock(records_mutex_);
  auto it = records_.find(tx_hash);
  if (it != records_.end()) {
    it->second = std::move(rec);
  } else if (records_.size() >= record_cap_) {
    VLOG_DEBUG(kSpeculationLogTarget, "[SPECULATIVE] record map full ({}); not recording {}", record_cap_, tx_hash);
    return;
  } else {
    records_.emplace(tx_hash, std::move(rec));
  }
  ++speculated_;
}

std::optional<SpeculationRecord> SpeculativeEngine::record(const std::string& tx_hash) const {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(tx_hash);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::size_t SpeculativeEngine::remove_records(const std::vector<std::string>& tx_hashes) {
  std::lock_guard lock(records_mutex_);
  std::size_t n = 0;
  for (const auto& h : tx_hashes) n += records_.erase(h);
  return n;
}

std::size_t SpeculativeEngine::record_count() const {
  std::lock_guard lock(records_mutex_);
  return records_.size();
}

std::uint64_t SpeculativeEngine::speculated() const {
  std::lock_guard lock(records_mutex_);
  return speculated_;
}

bool init_speculative_engine(std::shared_ptr<SpeculativeEngine> engine) {
  std::lock_guard lock(g_speculation_engine_mutex);
  if (g_speculation_engine) return false;
  g_speculation_engine = std::move(engine);
  VLOG_INFO(kSpeculationLogTarget, "⚡ [SPECULATIVE] MVCC + streaming pre-execution engine initialized");
  return true;
}

std::shared_ptr<SpeculativeEngine> speculative_engine() {
  std::lock_guard lock(g_speculation_engine_mutex);
  return g_speculation_engine;
}

}  // namespace velta::tx_fabric
