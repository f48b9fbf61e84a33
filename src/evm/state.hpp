#pragma once
// Journaled in-memory overlay over a StateReader. Values read once are cached; every write
// goes to the journal so a frame's changes can be undone. `finish_transaction` closes a
// transaction: it drops touched empty accounts and destroyed ones, lists the changes and
// makes the current values the base for the next transaction.
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "evm/evm.hpp"

namespace velta::evm {

struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept {
    std::uint64_t x = 0, y = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | a[i];
    for (int i = 8; i < 16; ++i) y = (y << 8) | a[i];
    return static_cast<std::size_t>(x ^ (y * 0x9e3779b97f4a7c15ULL) ^ a[19]);
  }
};

class State {
 public:
  explicit State(StateReader& reader);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Reads.
  bool exists(const Address& a);
  // No nonce, no balance, no code (absent accounts are empty).
  bool is_empty(const Address& a);
  Word balance(const Address& a);
  std::uint64_t nonce(const Address& a);
  Hash32 code_hash(const Address& a);
  std::shared_ptr<const Bytes> code(const Address& a);
  Word sload(const Address& a, const Word& slot);
  Word original_storage(const Address& a, const Word& slot);
  Word tload(const Address& a, const Word& slot);
  bool created_in_tx(const Address& a);
  bool has_storage(const Address& a);

  // Writes (journaled).
  void add_balance(const Address& a, const Word& v);
  void sub_balance(const Address& a, const Word& v);
  void set_nonce(const Address& a, std::uint64_t n);
  void set_code(const Address& a, Bytes code);
  void sstore(const Address& a, const Word& slot, const Word& v);
  void tstore(const Address& a, const Word& slot, const Word& v);
  // Makes the account exist, marks it touched.
  void touch(const Address& a);
  // A fresh contract account at `a`: keeps the balance, nonce 1 set by the caller.
  void create_contract(const Address& a);
  void self_destruct(const Address& a);
  void add_log(Log log);
  void add_refund(std::int64_t delta);
  std::int64_t refund() const { return refund_; }

  // Access lists: return whether the entry was already warm, and warm it.
  bool warm_address(const Address& a);
  bool warm_slot(const Address& a, const Word& slot);
  bool is_warm_address(const Address& a) const { return warm_addresses_.contains(a); }

  std::size_t snapshot() const { return journal_.size(); }
  void revert(std::size_t snapshot);

  // Ends the transaction's scope: logs, refund, warm sets and transient storage are cleared.
  std::vector<Change> finish_transaction(std::vector<Log>* logs_out);
  // Drops everything since the transaction started.
  void abort_transaction();

 private:
  struct Slot {
    Word original;  // value when the transaction started
    Word current;
    bool written = false;  // listed in the account's `written` this transaction
  };
  struct Account {
    bool exists = false;
    Word balance;
    std::uint64_t nonce = 0;
    Hash32 code_hash{};
    std::shared_ptr<const Bytes> code;  // loaded on first use
    std::unordered_map<Word, Slot, WordHash> storage;
    std::vector<Word> written;  // slots stored to this transaction
    bool storage_cleared = false;  // slots not cached read as zero
    bool created = false;          // created by this transaction
    bool destroyed = false;
    bool touched = false;
    bool code_deployed = false;
    // Values when the transaction started.
    bool base_exists = false;
    Word base_balance;
    std::uint64_t base_nonce = 0;
    Hash32 base_code_hash{};
  };
  struct Entry {
    enum class Kind : std::uint8_t {
      Balance, Nonce, Code, Storage, Transient, Replace, Touch, Exist, WarmAddress, WarmSlot, Log, Destruct,
      Refund
    };
    Kind kind{};
    Address address{};
    Word key{};
    Word old_word{};
    std::int64_t old_int = 0;
    std::shared_ptr<Account> old_account{};
    std::shared_ptr<const Bytes> old_code{};
    Hash32 old_hash{};
    bool old_flag = false;
  };

  Account& load(const Address& a);
  Slot& load_slot(const Address& a, Account& acc, const Word& slot);

  StateReader& reader_;
  std::unordered_map<Address, Account, AddressHash> accounts_;
  std::vector<Entry> journal_;
  std::unordered_set<Address, AddressHash> warm_addresses_;
  struct SlotKey {
    Address address;
    Word slot;
    bool operator==(const SlotKey&) const = default;
  };
  struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept {
      return AddressHash{}(k.address) ^ (WordHash{}(k.slot) * 31);
    }
  };
  std::unordered_set<SlotKey, SlotKeyHash> warm_slots_;
  std::unordered_map<SlotKey, Word, SlotKeyHash> transient_;
  std::vector<Log> logs_;
  std::int64_t refund_ = 0;
  std::vector<Address> dirty_;  // accounts touched this transaction, in first-touch order
  std::unordered_set<Address, AddressHash> dirty_set_;
  void mark_dirty(const Address& a);
  void clear_transaction_scope();
};

}  // namespace velta::evm
