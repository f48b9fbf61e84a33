#pragma once
// Deployed contracts: the `contracts` column family (key: the address text, value: the
// compact Contract record) and an in-memory code cache by address that only store_contract
// fills. Nothing evicts the cache; a later store for an address replaces its code.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "contract/contract_record.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::contract {

using ContractCodeCache = std::unordered_map<std::string, Bytes>;

class ContractStore {
 public:
  explicit ContractStore(std::shared_ptr<storage::Store> db) : db_(std::move(db)) {}

  const std::shared_ptr<storage::Store>& db() const { return db_; }
  runtime::RwLock<ContractCodeCache>& cache() { return cache_; }

 private:
  runtime::RwLock<ContractCodeCache> cache_;
  std::shared_ptr<storage::Store> db_;
};

// The contract runtime's name for the same store.
using ContractStorage = ContractStore;

// A store with an empty cache over the node database.
std::shared_ptr<ContractStore> open_contract_storage(std::shared_ptr<storage::Store> db);

// The code of a contract: the cache first, then `contracts` (not cached). A stored value
// that is not a Contract record is taken whole as the code. Every failure gives nothing,
// with its log line.
runtime::Task<std::optional<Bytes>> load_contract(ContractStore& store, std::string address);

// The code from `contracts` alone. Errors: "missing CF 'contracts'", "Contract WASM not
// found", the database's text.
runtime::Task<Result<Bytes>> read_contract_code(std::shared_ptr<storage::Store> db, std::string address);
// The same read on the calling thread, for code that already runs on a blocking thread.
Result<Bytes> read_contract_code_now(const storage::Store& db, const std::string& address);

// Caches the contract's code under its address.
runtime::Task<void> store_contract(ContractStore& store, const Contract& contract);

}  // namespace velta::contract
