#include "blockchain/execution/evm_block.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "blockchain/log_target.hpp"
#include "evm/raw_tx.hpp"
#include "evm/state.hpp"
#include "netparams/network.hpp"
#include "storage/evm_state.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/signature.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

namespace {

using transaction::TransactionType;

constexpr std::uint64_t kFlatChargeGas = 21'000;

bool evm_block_is_evm(const transaction::Transaction& tx) {
  return tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract;
}

std::string evm_block_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// 20 bytes from a hex text with an optional "0x"; none otherwise.
std::optional<evm::Address> evm_block_address(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  evm::Address a{};
  if (text.size() != 40 || !util::hex_decode_into(text, a)) return std::nullopt;
  return a;
}

// Reads through the database but sees the block's working native balances.
class BlockEvmReader : public evm::StateReader {
 public:
  BlockEvmReader(std::shared_ptr<const storage::Store> db, const AccountDeltaMap& working)
      : backend_(std::move(db)), working_(working) {}

  std::optional<evm::AccountInfo> account(const evm::Address& a) override {
    auto info = backend_.account(a);
    auto it = working_.find(storage::evm_address_key(a));
    if (it == working_.end()) return info;
    evm::Word stored = info ? info->balance : evm::Word{};
    std::uint64_t remainder = evm::mod(stored, evm::Word(storage::kWeiPerTessel)).w[0];
    evm::Word balance = storage::tessel_to_wei(it->second.balance, remainder);
    if (!info) {
      if (balance.is_zero()) return std::nullopt;
      info = evm::AccountInfo{};
    }
    info->balance = balance;
    return info;
  }
  Bytes code(const evm::Address& a, const Hash32& h) override { return backend_.code(a, h); }
  evm::Word storage(const evm::Address& a, const evm::Word& slot) override { return backend_.storage(a, slot); }
  bool has_storage(const evm::Address& a) override { return backend_.has_storage(a); }

 private:
  storage::EvmStateBackend backend_;
  const AccountDeltaMap& working_;
};

// Folds per-transaction changes into one record per address, ascending, with its slots.
class EvmChangeFold {
 public:
  void add(const std::vector<evm::Change>& changes) {
    for (const auto& c : changes) {
      if (const auto* a = std::get_if<evm::change::Account>(&c)) {
        Entry& e = entries_[a->address];
        std::optional<Bytes> code = a->code ? a->code : (e.account ? e.account->code : std::nullopt);
        e.account = *a;
        e.account->code = std::move(code);
      } else if (const auto* s = std::get_if<evm::change::Storage>(&c)) {
        entries_[s->address].slots[s->slot.to_be32()] = s->value;
      } else {
        Entry& e = entries_[std::get<evm::change::Destroyed>(c).address];
        e.destroyed = true;
        e.account.reset();
        e.slots.clear();
      }
    }
  }

  std::vector<EvmStateChange> take() {
    std::vector<EvmStateChange> out;
    for (auto& [address, e] : entries_) {
      if (e.destroyed) out.emplace_back(evm_change::Destroyed{address});
      if (e.account) {
        out.emplace_back(evm_change::Account{address, e.account->balance.to_be32(), e.account->nonce,
                                             e.account->code_hash, std::move(e.account->code)});
      }
      for (const auto& [slot, value] : e.slots) out.emplace_back(evm_change::Storage{address, slot, value.to_be32()});
    }
    entries_.clear();
    return out;
  }

  // Final tessel balances of the recorded accounts.
  template <class F>
  void for_each_account(F&& f) const {
    for (const auto& [address, e] : entries_) {
      if (e.account) f(address, e.account->balance);
      else if (e.destroyed) f(address, evm::Word{});
    }
  }

 private:
  struct Entry {
    bool destroyed = false;
    std::optional<evm::change::Account> account;
    std::map<U256Be, evm::Word> slots;
  };
  std::map<evm::Address, Entry> entries_;
};

}  // namespace

std::uint64_t block_evm_activation_slot() {
  const std::uint64_t fallback = transaction::evm_full_enabled() ? 0 : std::numeric_limits<std::uint64_t>::max();
  return util::env_unsigned<std::uint64_t>("VELTA_EVM_ACTIVATION_SLOT", fallback, util::Trim::yes);
}

bool evm_active_at(std::uint64_t slot) {
  const std::uint64_t from = block_evm_activation_slot();
  return from != std::numeric_limits<std::uint64_t>::max() && slot >= from;
}

std::uint64_t read_onchain_evm_nonce(const storage::Store& db, std::string_view sender_key) {
  storage::ColumnFamily cf = db.cf(storage::EVM_NONCES_CF);
  if (!cf) return 0;
  auto got = db.get(cf, sender_key);
  if (!got || !*got || (*got)->size() != 8) return 0;
  const Bytes& v = **got;
  std::uint64_t be = 0, le = 0;
  for (int i = 0; i < 8; ++i) be = (be << 8) | v[i];
  for (int i = 7; i >= 0; --i) le = (le << 8) | v[i];
  return (le <= storage::kWeiPerTessel && be > storage::kWeiPerTessel) ? le : be;
}

Status check_evm_nonce(const std::vector<transaction::Transaction>& txs, const std::set<std::string>& skip,
                       const storage::Store& db) {
  std::unordered_map<std::string, std::uint64_t> expected;
  for (const auto& tx : txs) {
    if (!evm_block_is_evm(tx)) continue;
    if (!skip.empty() && skip.contains(transaction::canonical_tx_hash(tx))) continue;
    if (!tx.token_op) continue;
    auto d = evm::decode_raw_evm_transaction(*tx.token_op);
    if (!d) return Err(fmt::format("EVM nonce check: decode failed: {}", d.error()));
    std::string key = evm_block_lower(d->from);
    auto it = expected.find(key);
    if (it == expected.end()) it = expected.emplace(key, read_onchain_evm_nonce(db, key)).first;
    if (d->nonce != it->second) {
      return Err(fmt::format("EVM nonce mismatch for {}: tx nonce {} != expected on-chain nonce {}", key, d->nonce,
                             it->second));
    }
    it->second = d->nonce == std::numeric_limits<std::uint64_t>::max() ? d->nonce : d->nonce + 1;
  }
  return {};
}

EvmNonceFilterOutcome evm_nonce_filter(const storage::Store& db, std::uint64_t slot,
                                       std::vector<transaction::Transaction>& txs) {
  EvmNonceFilterOutcome out;
  // Pass 1: per-sender nonce order within the sender's own positions.
  struct Member {
    std::size_t position;
    std::uint64_t nonce;
  };
  std::map<std::string, std::vector<Member>> groups;
  for (std::size_t p = 0; p < txs.size(); ++p) {
    const auto& tx = txs[p];
    if (!evm_block_is_evm(tx) || !tx.token_op) continue;
    auto d = evm::decode_raw_evm_transaction(*tx.token_op);
    if (!d) continue;
    groups[evm_block_lower(d->from)].push_back({p, d->nonce});
  }
  for (auto& [sender, members] : groups) {
    std::vector<Member> sorted = members;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Member& a, const Member& b) { return a.nonce < b.nonce; });
    bool reordered = false;
    for (std::size_t i = 0; i < members.size(); ++i) reordered |= sorted[i].nonce != members[i].nonce;
    if (!reordered) continue;
    out.changed = true;
    std::vector<transaction::Transaction> moved;
    moved.reserve(sorted.size());
    for (const auto& m : sorted) moved.push_back(txs[m.position]);
    for (std::size_t i = 0; i < members.size(); ++i) txs[members[i].position] = std::move(moved[i]);
  }
  // Pass 2: gaps deferred, used nonces dropped.
  std::unordered_map<std::string, std::uint64_t> expected;
  std::vector<transaction::Transaction> kept;
  kept.reserve(txs.size());
  std::size_t evicted = 0;
  for (auto& tx : txs) {
    std::optional<evm::DecodedEvmTransaction> d;
    if (evm_block_is_evm(tx) && tx.token_op) {
      if (auto decoded = evm::decode_raw_evm_transaction(*tx.token_op)) d = std::move(*decoded);
    }
    if (!d) {
      kept.push_back(std::move(tx));
      continue;
    }
    const std::string key = evm_block_lower(d->from);
    auto it = expected.find(key);
    if (it == expected.end()) it = expected.emplace(key, read_onchain_evm_nonce(db, key)).first;
    if (d->nonce == it->second) {
      if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
      kept.push_back(std::move(tx));
    } else if (d->nonce > it->second) {
      VLOG_WARN(kChainLogTarget, "[EVM NONCE FILTER] slot={} deferred gap tx={} sender={} nonce={} expected={}", slot,
                transaction::canonical_tx_hash(tx), key, d->nonce, it->second);
      out.deferred.push_back(std::move(tx));
    } else {
      VLOG_WARN(kChainLogTarget, "[EVM NONCE FILTER] slot={} evicted stale tx={} sender={} nonce={} expected={}", slot,
                transaction::canonical_tx_hash(tx), key, d->nonce, it->second);
      ++evicted;
    }
  }
  txs = std::move(kept);
  if (evicted > 0 || !out.deferred.empty()) {
    VLOG_WARN(kChainLogTarget, "[EVM NONCE FILTER] slot={} stale_evicted={} gap_deferred={} remaining={}", slot, evicted,
              out.deferred.size(), txs.size());
  }
  out.changed |= evicted > 0;
  return out;
}

void run_block_evm(ExecutionContext& ctx, const Block& block, const std::shared_ptr<const storage::Store>& db,
                   const std::vector<std::string>& tx_hashes) {
  const bool active = evm_active_at(block.slot);
  bool any = false;
  for (const auto& tx : block.transactions) any |= evm_block_is_evm(tx);
  if (!any) return;

  BlockEvmReader reader(db, ctx.accounts);
  evm::State state(reader);
  evm::BlockEnv env;
  env.chain_id = netparams::evm_chain_id();
  env.number = block.slot;
  env.timestamp = block.timestamp;
  EvmChangeFold fold;
  std::uint64_t executed = 0;
  std::uint64_t log_index = 0;
  std::size_t contract_txs = 0;
  const evm::Word flat_charge = evm::mul(evm::Word(kFlatChargeGas), evm::Word(storage::kWeiPerTessel));

  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const auto& tx = block.transactions[i];
    if (!evm_block_is_evm(tx)) continue;
    const std::string& hash = tx_hashes[i];
    if (tx.transaction_type == TransactionType::EvmTransfer) {
      if (ctx.skip.contains(hash) || !tx.token_op) continue;
      auto d = evm::decode_raw_evm_transaction(*tx.token_op);
      if (!d) continue;
      auto sender = evm_block_address(d->from);
      if (!sender || !ctx.accounts.contains(storage::evm_address_key(*sender))) continue;
      std::uint64_t next = d->nonce == std::numeric_limits<std::uint64_t>::max() ? d->nonce : d->nonce + 1;
      state.set_nonce(*sender, next);
      fold.add(state.finish_transaction(nullptr));
      continue;
    }
    ++contract_txs;
    if (!active) continue;
    if (ctx.skip.contains(hash)) {
      VLOG_DEBUG(kChainLogTarget, "skip duplicate EVM tx in block #{} hash={}", block.index, hash);
      continue;
    }
    auto caller = evm_block_address(tx.from);
    if (!caller) {
      VLOG_WARN(kChainLogTarget, "skip EVM tx with invalid caller in block #{} from={}", block.index, tx.from);
      continue;
    }
    evm::Transaction etx;
    etx.sender = *caller;
    etx.to = evm_block_address(tx.to);
    if (tx.wasm) {
      std::string_view data = *tx.wasm;
      if (data.starts_with("0x")) data.remove_prefix(2);
      if (auto bytes = util::hex_decode(data)) etx.data = std::move(*bytes);
    }
    std::optional<evm::DecodedEvmTransaction> raw;
    if (tx.token_op) {
      if (auto d = evm::decode_raw_evm_transaction(*tx.token_op)) raw = std::move(*d);
    }
    if (raw) {
      etx.value = evm::Word(static_cast<std::uint64_t>(raw->value), static_cast<std::uint64_t>(raw->value >> 64), 0, 0);
      etx.gas_limit = std::clamp(raw->gas_limit, kEvmMinGasLimit, kEvmMaxGasLimit);
      etx.nonce = raw->nonce;
      // The raw transaction's own data and recipient are what its signer authorised.
      etx.data = raw->data;
      etx.to = raw->to ? evm_block_address(*raw->to) : std::nullopt;
    } else {
      etx.value = storage::tessel_to_wei(tx.amount);
      etx.gas_limit = kEvmMaxGasLimit;
    }
    auto result = evm::run_transaction(state, env, etx);
    if (!result) {
      std::string error = fmt::format("evm execution error: {}", result.error());
      VLOG_WARN(kChainLogTarget, "EVM tx execution failed in block #{} sig={}: {}", block.index, tx.signature, error);
      ++executed;
      continue;
    }
    const std::string tx_hash = tx.signature.empty() ? hash : tx.signature;
    for (auto& log : result->logs) {
      StoredEvmLog stored;
      stored.address = log.address;
      stored.topics = std::move(log.topics);
      stored.data = std::move(log.data);
      stored.tx_hash = tx_hash;
      stored.tx_index = executed;
      stored.log_index = log_index++;
      stored.block_number = block.index;
      stored.block_hash = block.hash;
      ctx.evm_logs.push_back(std::move(stored));
    }
    fold.add(result->changes);
    evm::Word balance = state.balance(*caller);
    state.sub_balance(*caller, evm::lt(balance, flat_charge) ? balance : flat_charge);
    fold.add(state.finish_transaction(nullptr));
    ++executed;
  }

  // Native accounts the EVM changed take its final tessel balance.
  fold.for_each_account([&](const evm::Address& address, const evm::Word& wei) {
    auto it = ctx.accounts.find(storage::evm_address_key(address));
    if (it == ctx.accounts.end()) return;
    if (auto amount = storage::wei_to_tessel(wei)) it->second.balance = amount->tessel;
  });
  ctx.evm_changes = fold.take();
  std::string nonces;
  for (const auto& c : ctx.evm_changes) {
    if (const auto* a = std::get_if<evm_change::Account>(&c)) {
      nonces += fmt::format("{}{}:{}", nonces.empty() ? "" : ",", storage::evm_address_key(a->address), a->nonce);
    }
  }
  VLOG_WARN(kChainLogTarget,
            "[EVM-NONCE-TRACE] block #{} slot={} evm_contract_tx_count={} drained evm_writes.len()={} nonces={}",
            block.index, block.slot, contract_txs, ctx.evm_changes.size(), nonces);
}

}  // namespace velta::blockchain
