#pragma once
// One call of an exported function of a deployed contract: code and accounts from the node,
// a fresh engine store with the host functions of "env", the contract limits and fuel for the
// compute units, and the effects gathered into an outcome. Nothing is written anywhere.
//
// Synchronous: it runs on a blocking thread, and nested calls recurse on that thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "account/account_data.hpp"
#include "contract/runtime/host_state.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::contract {

inline constexpr std::uint8_t kMaxCallDepth = 8;
inline constexpr std::uint64_t kDefaultComputeUnits = 500'000;
inline constexpr std::uint64_t kFuelPerComputeUnit = 1'000;
inline constexpr std::size_t kReentrancyPrefixChars = 16;

// What a call reads of the node.
class CallEnvironment {
 public:
  virtual ~CallEnvironment() = default;
  // The contract's code. Errors: "missing CF 'contracts'", "Contract WASM not found", the
  // database's text.
  virtual Result<Bytes> read_code(const std::string& address) = 0;
  // The account record as of the slot.
  virtual Result<account::AccountRaw> read_account(const std::string& address, std::uint64_t slot) = 0;
  // The balance the block being executed holds for the address (committed state for an
  // address the block has not touched); none reads as 0.
  virtual std::optional<u128> balance(const std::string& address) = 0;
  // The value under a `contract_kv` storage key as the block sees it: the block's own earlier
  // writes first (an empty value it wrote is a deletion), then storage. None when absent or
  // unreadable.
  virtual std::optional<Bytes> kv_value(const std::string&) { return std::nullopt; }
  // The storage keys beginning with `prefix`, ascending, as the block sees them; at most
  // `visit_limit` stored entries are visited.
  virtual std::vector<std::string> kv_keys(const std::string&, std::size_t) { return {}; }
  // The hash text of the block the chain window holds at the slot.
  virtual std::optional<std::string> block_hash(std::uint64_t) { return std::nullopt; }
  // Fuel left for the contract calls of the block being executed; what a call burnt.
  virtual std::uint64_t fuel_available() { return UINT64_MAX; }
  virtual void fuel_used(std::uint64_t) {}
};

struct CallRequest {
  std::string caller;
  std::string contract_address;
  std::string function_name = "main";
  Bytes input;
  CallEnvironment* env = nullptr;
  std::vector<transaction::KvAccess> kv_access_list;
  std::shared_ptr<CallStack> call_stack;
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
  std::shared_ptr<ComputeUnits> compute_units;  // a new counter of 500,000 when absent
  std::uint8_t xci_depth = 0;
  // The most fuel the call's store may burn; absent, the environment's fuel_available(), and
  // the fuel burnt is reported back to it.
  std::optional<std::uint64_t> fuel_cap;
  // Receives the fuel the call's store burnt (nested calls included), whatever the outcome.
  std::uint64_t* fuel_burnt = nullptr;
  // For tests: runs once the export has returned, standing in for what host functions record.
  std::function<void(ContractHostState&)> after_run;
};

struct CallOutcome {
  Bytes return_data;
  std::vector<std::pair<Bytes, Bytes>> kv_writes;  // an empty value is a deletion
  std::map<std::string, account::AccountData> account_changes;
};

// The account image codec of the call (the compact AccountRaw form).
Result<Bytes> encode_account_record(const account::AccountRaw& record);
inline Result<Bytes> encode_account_image(const account::AccountRaw& record) { return encode_account_record(record); }
inline Result<account::AccountRaw> decode_account_record(ByteView bytes) { return account::decode_account_raw(bytes); }

// Fuel for a compute-unit count: units × 1000, at most 2^63 − 1.
std::uint64_t fuel_for_compute_units(std::uint64_t units);

Result<CallOutcome> call_contract(CallRequest request);

// Takes a nested call's outcome into the calling state: its key-value writes (a deletion
// becomes a pending empty value) and account changes, and the changed balances and data into
// the caller's account images.
void merge_nested_outcome(ContractHostState& state, const CallOutcome& outcome);

// Contract calls of query paths (outside block execution) take one of these slots for the
// call, so that few calls, each with up to eight instances of linear memory, run at once.
inline constexpr std::ptrdiff_t kContractQuerySlots = 2;
std::counting_semaphore<kContractQuerySlots>& contract_query_slots();

}  // namespace velta::contract
