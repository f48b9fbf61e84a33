#include "contract/storage/contract_store.hpp"

#include "contract/log_target.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"

namespace velta::contract {
namespace {

// The stored value under the address, or nothing (logged) when it cannot be had.
std::optional<Bytes> contract_store_db_value(const storage::Store& db, const std::string& address) {
  storage::ColumnFamily cf = db.cf(storage::CONTRACTS_CF);
  if (cf == nullptr) {
    VLOG_ERROR(kContractLogTarget, "CRITICAL: CF 'contracts' not found when getting contract {} from DB!", address);
    return std::nullopt;
  }
  auto value = db.get(cf, address);
  if (!value) {
    VLOG_ERROR(kContractLogTarget, "RocksDB error when getting contract {}: {}", address, value.error());
    return std::nullopt;
  }
  if (!*value) {
    VLOG_WARN(kContractLogTarget, "Contract {} NOT found in RocksDB.", address);
    return std::nullopt;
  }
  VLOG_INFO(kContractLogTarget, "Contract {} found in RocksDB. Data length: {}", address, (*value)->size());
  return std::move(**value);
}

}  // namespace

std::shared_ptr<ContractStore> open_contract_storage(std::shared_ptr<storage::Store> db) {
  return std::make_shared<ContractStore>(std::move(db));
}

runtime::Task<std::optional<Bytes>> load_contract(ContractStore& store, std::string address) {
  VLOG_INFO(kContractLogTarget, "Attempting to get contract: {}", address);
  {
    auto cache = co_await store.cache().read();
    if (auto it = cache->find(address); it != cache->end()) {
      VLOG_INFO(kContractLogTarget, "Contract {} found in in-memory cache.", address);
      co_return it->second;
    }
  }
  VLOG_INFO(kContractLogTarget, "Contract {} NOT in in-memory cache. Checking RocksDB...", address);
  auto job = [db = store.db(), address]() -> std::optional<Bytes> {
    auto value = contract_store_db_value(*db, address);
    if (!value) return std::nullopt;
    auto decoded = decode_contract(*value);
    if (!decoded) {
      VLOG_WARN(kContractLogTarget, "Failed to deserialize Contract struct for {}: {}. Falling back to raw bytes.",
                address, decoded.error());
      return value;
    }
    VLOG_INFO(kContractLogTarget, "Successfully deserialized Contract struct for {}.", address);
    return std::move(decoded->code);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

Result<Bytes> read_contract_code_now(const storage::Store& db, const std::string& address) {
  storage::ColumnFamily cf = db.cf(storage::CONTRACTS_CF);
  if (cf == nullptr) return Err("missing CF 'contracts'");
  auto value = db.get(cf, address);
  if (!value) return Err(std::move(value).error());
  if (!*value) return Err("Contract WASM not found");
  auto decoded = decode_contract(**value);
  if (!decoded) {
    VLOG_WARN(kContractLogTarget, "Could not deserialize as Contract struct, falling back to raw bytes for '{}': {}",
              address, decoded.error());
    return std::move(**value);
  }
  VLOG_INFO(kContractLogTarget, "Successfully deserialized contract {} to get bytecode for execution.", address);
  return std::move(decoded->code);
}

runtime::Task<Result<Bytes>> read_contract_code(std::shared_ptr<storage::Store> db, std::string address) {
  auto job = [db = std::move(db), address = std::move(address)]() -> Result<Bytes> {
    return read_contract_code_now(*db, address);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<void> store_contract(ContractStore& store, const Contract& contract) {
  auto cache = co_await store.cache().write();
  cache->insert_or_assign(contract.address, contract.code);
}

}  // namespace velta::contract
