#include "evm/state.hpp"

#include <algorithm>

#include "crypto/hash.hpp"

namespace velta::evm {

namespace {
const std::shared_ptr<const Bytes>& empty_code() {
  static const auto code = std::make_shared<const Bytes>();
  return code;
}
}  // namespace

State::State(StateReader& reader) : reader_(reader) {}

State::Account& State::load(const Address& a) {
  auto it = accounts_.find(a);
  if (it != accounts_.end()) return it->second;
  Account acc;
  if (auto info = reader_.account(a)) {
    acc.exists = true;
    acc.balance = info->balance;
    acc.nonce = info->nonce;
    acc.code_hash = info->code_hash;
  } else {
    acc.code_hash = kEmptyCodeHash;
  }
  acc.base_exists = acc.exists;
  acc.base_balance = acc.balance;
  acc.base_nonce = acc.nonce;
  acc.base_code_hash = acc.code_hash;
  return accounts_.emplace(a, std::move(acc)).first->second;
}

State::Slot& State::load_slot(const Address& a, Account& acc, const Word& slot) {
  auto it = acc.storage.find(slot);
  if (it != acc.storage.end()) return it->second;
  Word v = acc.storage_cleared ? Word{} : reader_.storage(a, slot);
  return acc.storage.emplace(slot, Slot{v, v}).first->second;
}

void State::mark_dirty(const Address& a) {
  if (dirty_set_.insert(a).second) dirty_.push_back(a);
}

bool State::exists(const Address& a) { return load(a).exists; }

bool State::is_empty(const Address& a) {
  Account& acc = load(a);
  return acc.nonce == 0 && acc.balance.is_zero() && acc.code_hash == kEmptyCodeHash;
}

Word State::balance(const Address& a) { return load(a).balance; }
std::uint64_t State::nonce(const Address& a) { return load(a).nonce; }
Hash32 State::code_hash(const Address& a) { return load(a).code_hash; }

std::shared_ptr<const Bytes> State::code(const Address& a) {
  Account& acc = load(a);
  if (!acc.code) {
    if (acc.code_hash == kEmptyCodeHash) {
      acc.code = empty_code();
    } else {
      acc.code = std::make_shared<const Bytes>(reader_.code(a, acc.code_hash));
    }
  }
  return acc.code;
}

Word State::sload(const Address& a, const Word& slot) {
  Account& acc = load(a);
  return load_slot(a, acc, slot).current;
}

Word State::original_storage(const Address& a, const Word& slot) {
  Account& acc = load(a);
  return load_slot(a, acc, slot).original;
}

Word State::tload(const Address& a, const Word& slot) {
  auto it = transient_.find(SlotKey{a, slot});
  return it == transient_.end() ? Word{} : it->second;
}

bool State::created_in_tx(const Address& a) { return load(a).created; }

bool State::has_storage(const Address& a) {
  Account& acc = load(a);
  for (const auto& [k, s] : acc.storage) {
    if (!s.current.is_zero()) return true;
  }
  if (acc.storage_cleared) return false;
  return reader_.has_storage(a);
}

void State::touch(const Address& a) {
  Account& acc = load(a);
  mark_dirty(a);
  if (!acc.touched) {
    journal_.push_back(Entry{.kind = Entry::Kind::Touch, .address = a});
    acc.touched = true;
  }
  if (!acc.exists) {
    journal_.push_back(Entry{.kind = Entry::Kind::Exist, .address = a});
    acc.exists = true;
  }
}

void State::add_balance(const Address& a, const Word& v) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(Entry{.kind = Entry::Kind::Balance, .address = a, .old_word = acc.balance});
  acc.balance = add(acc.balance, v);
}

void State::sub_balance(const Address& a, const Word& v) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(Entry{.kind = Entry::Kind::Balance, .address = a, .old_word = acc.balance});
  acc.balance = sub(acc.balance, v);
}

void State::set_nonce(const Address& a, std::uint64_t n) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(
      Entry{.kind = Entry::Kind::Nonce, .address = a, .old_int = static_cast<std::int64_t>(acc.nonce)});
  acc.nonce = n;
}

void State::set_code(const Address& a, Bytes code) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(Entry{.kind = Entry::Kind::Code,
                           .address = a,
                           .old_code = acc.code,
                           .old_hash = acc.code_hash,
                           .old_flag = acc.code_deployed});
  acc.code_hash = crypto::keccak256(code);
  acc.code = std::make_shared<const Bytes>(std::move(code));
  acc.code_deployed = true;
}

void State::sstore(const Address& a, const Word& slot, const Word& v) {
  touch(a);
  Account& acc = load(a);
  Slot& s = load_slot(a, acc, slot);
  journal_.push_back(Entry{.kind = Entry::Kind::Storage, .address = a, .key = slot, .old_word = s.current});
  s.current = v;
  if (!s.written) {
    s.written = true;
    acc.written.push_back(slot);
  }
}

void State::tstore(const Address& a, const Word& slot, const Word& v) {
  SlotKey k{a, slot};
  auto it = transient_.find(k);
  Word old = it == transient_.end() ? Word{} : it->second;
  journal_.push_back(Entry{.kind = Entry::Kind::Transient, .address = a, .key = slot, .old_word = old});
  transient_[k] = v;
}

void State::create_contract(const Address& a) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(Entry{.kind = Entry::Kind::Replace, .address = a, .old_account = std::make_shared<Account>(acc)});
  // A fresh account keeps its balance; any cached slot of a former life reads as zero now.
  acc.storage.clear();
  acc.storage_cleared = true;
  acc.created = true;
}

void State::self_destruct(const Address& a) {
  touch(a);
  Account& acc = load(a);
  journal_.push_back(
      Entry{.kind = Entry::Kind::Destruct, .address = a, .old_word = acc.balance, .old_flag = acc.destroyed});
  acc.destroyed = true;
  acc.balance = Word{};
}

void State::add_log(Log log) {
  journal_.push_back(Entry{.kind = Entry::Kind::Log});
  logs_.push_back(std::move(log));
}

void State::add_refund(std::int64_t delta) {
  journal_.push_back(Entry{.kind = Entry::Kind::Refund, .old_int = refund_});
  refund_ += delta;
}

bool State::warm_address(const Address& a) {
  if (warm_addresses_.contains(a)) return true;
  warm_addresses_.insert(a);
  journal_.push_back(Entry{.kind = Entry::Kind::WarmAddress, .address = a});
  return false;
}

bool State::warm_slot(const Address& a, const Word& slot) {
  SlotKey k{a, slot};
  if (warm_slots_.contains(k)) return true;
  warm_slots_.insert(k);
  journal_.push_back(Entry{.kind = Entry::Kind::WarmSlot, .address = a, .key = slot});
  return false;
}

void State::revert(std::size_t snapshot) {
  while (journal_.size() > snapshot) {
    Entry& e = journal_.back();
    switch (e.kind) {
      case Entry::Kind::Balance:
        accounts_.at(e.address).balance = e.old_word;
        break;
      case Entry::Kind::Nonce:
        accounts_.at(e.address).nonce = static_cast<std::uint64_t>(e.old_int);
        break;
      case Entry::Kind::Code: {
        Account& acc = accounts_.at(e.address);
        acc.code = e.old_code;
        acc.code_hash = e.old_hash;
        acc.code_deployed = e.old_flag;
        break;
      }
      case Entry::Kind::Storage:
        accounts_.at(e.address).storage.at(e.key).current = e.old_word;
        break;
      case Entry::Kind::Transient:
        transient_[SlotKey{e.address, e.key}] = e.old_word;
        break;
      case Entry::Kind::Replace:
        accounts_.at(e.address) = std::move(*e.old_account);
        break;
      case Entry::Kind::Touch:
        accounts_.at(e.address).touched = false;
        break;
      case Entry::Kind::Exist:
        accounts_.at(e.address).exists = false;
        break;
      case Entry::Kind::WarmAddress:
        warm_addresses_.erase(e.address);
        break;
      case Entry::Kind::WarmSlot:
        warm_slots_.erase(SlotKey{e.address, e.key});
        break;
      case Entry::Kind::Log:
        logs_.pop_back();
        break;
      case Entry::Kind::Destruct: {
        Account& acc = accounts_.at(e.address);
        acc.destroyed = e.old_flag;
        acc.balance = e.old_word;
        break;
      }
      case Entry::Kind::Refund:
        refund_ = e.old_int;
        break;
    }
    journal_.pop_back();
  }
}

std::vector<Change> State::finish_transaction(std::vector<Log>* logs_out) {
  std::vector<Change> out;
  std::sort(dirty_.begin(), dirty_.end());
  for (const Address& a : dirty_) {
    Account& acc = accounts_.at(a);
    bool dead = acc.nonce == 0 && acc.balance.is_zero() && acc.code_hash == kEmptyCodeHash;
    if (acc.destroyed || (acc.touched && dead)) {
      bool was_there = acc.base_exists;
      Account fresh;
      fresh.code_hash = kEmptyCodeHash;
      fresh.code = empty_code();
      fresh.storage_cleared = true;
      fresh.base_code_hash = kEmptyCodeHash;
      bool destroyed = acc.destroyed;
      acc = std::move(fresh);
      if (destroyed) {
        out.emplace_back(change::Destroyed{a});
      } else if (was_there) {
        out.emplace_back(change::Account{a, Word{}, 0, kEmptyCodeHash, std::nullopt});
      }
      continue;
    }
    std::vector<std::pair<Word, Word>> slots;
    for (const Word& k : acc.written) {
      auto it = acc.storage.find(k);
      if (it == acc.storage.end() || !it->second.written) continue;
      Slot& s = it->second;
      if (s.current != s.original) slots.emplace_back(k, s.current);
      s.original = s.current;
      s.written = false;
    }
    acc.written.clear();
    bool changed = acc.exists != acc.base_exists || acc.balance != acc.base_balance || acc.nonce != acc.base_nonce ||
                   acc.code_hash != acc.base_code_hash || acc.code_deployed || !slots.empty();
    if (changed) {
      std::optional<Bytes> code;
      if (acc.code_deployed && acc.code) code = *acc.code;
      out.emplace_back(change::Account{a, acc.balance, acc.nonce, acc.code_hash, std::move(code)});
      std::sort(slots.begin(), slots.end(), [](const auto& x, const auto& y) { return lt(x.first, y.first); });
      for (auto& [k, v] : slots) out.emplace_back(change::Storage{a, k, v});
    }
    acc.base_exists = acc.exists;
    acc.base_balance = acc.balance;
    acc.base_nonce = acc.nonce;
    acc.base_code_hash = acc.code_hash;
    acc.created = false;
    acc.touched = false;
    acc.code_deployed = false;
  }
  if (logs_out) *logs_out = std::move(logs_);
  clear_transaction_scope();
  return out;
}

void State::abort_transaction() {
  revert(0);
  clear_transaction_scope();
}

void State::clear_transaction_scope() {
  logs_.clear();
  journal_.clear();
  warm_addresses_.clear();
  warm_slots_.clear();
  transient_.clear();
  refund_ = 0;
  dirty_.clear();
  dirty_set_.clear();
}

}  // namespace velta::evm
