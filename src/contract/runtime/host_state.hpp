#pragma once
// The state of one contract call that its host functions read and record into. The store of
// the call owns it; nested calls share the counter and the call stack.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account/account_data.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::contract {

// Addresses of the contracts whose calls are running in one transaction.
struct CallStack {
  std::mutex mutex;
  std::set<std::string> addresses;
};

// One account a call may read and write through the account host functions.
struct CallAccount {
  std::string address;
  Bytes loaded_data;  // the account image when the call started
  Bytes data;         // its current form
  bool is_writable = true;
};

struct CoinTransfer {
  std::string recipient;
  u128 amount = 0;
};

using ComputeUnits = std::atomic<std::uint64_t>;

class CallEnvironment;

struct ContractHostState {
  std::string caller;
  std::string contract_address;
  std::vector<CallAccount> accounts;
  Bytes tx_signature;
  Bytes input_data;
  std::vector<transaction::KvAccess> kv_access_list;
  std::set<std::string> readable_keys;
  std::set<std::string> writable_keys;
  std::shared_ptr<ComputeUnits> compute_units_remaining;
  std::uint64_t compute_unit_budget = 0;
  std::shared_ptr<CallStack> call_stack;
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
  std::uint8_t xci_depth = 0;
  CallEnvironment* env = nullptr;
  // Fuel that nested calls burnt; taken from this call's store too, not settled twice.
  std::uint64_t nested_fuel = 0;

  // What the contract did; read once the export has returned.
  std::mutex mutex;
  Bytes return_data;
  std::map<std::string, Bytes> kv_pending_writes;
  std::set<std::string> kv_deleted_keys;
  std::vector<CoinTransfer> pending_transfers;
  std::map<std::string, account::AccountData> account_changes;  // merged from nested calls
};

}  // namespace velta::contract
