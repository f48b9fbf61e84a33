#include "contract/runtime/call_contract.hpp"

#include <fmt/format.h>

#include "codec/compact.hpp"
#include "contract/log_target.hpp"
#include "contract/runtime/host_functions.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "wasm/wasm.hpp"

namespace velta::contract {
namespace {

constexpr std::uint64_t kMaxFuel = (std::uint64_t{1} << 63) - 1;

// Holds the contract's place on the call stack until the call ends, whichever way.
class CallStackEntry {
 public:
  CallStackEntry(std::shared_ptr<CallStack> stack, std::string address)
      : stack_(std::move(stack)), address_(std::move(address)) {}
  ~CallStackEntry() {
    std::lock_guard lock(stack_->mutex);
    stack_->addresses.erase(address_);
  }
  CallStackEntry(const CallStackEntry&) = delete;
  CallStackEntry& operator=(const CallStackEntry&) = delete;

 private:
  std::shared_ptr<CallStack> stack_;
  std::string address_;
};

// Reports the fuel a call's store burnt once the call ends, whichever way.
struct FuelReport {
  FuelReport(wasm::Store& s, const CallRequest& r, CallEnvironment& e) : store(s), request(r), env(e) {}
  wasm::Store& store;
  const CallRequest& request;
  CallEnvironment& env;
  FuelReport(const FuelReport&) = delete;
  FuelReport& operator=(const FuelReport&) = delete;
  ~FuelReport() {
    const std::uint64_t burnt = store.fuel_consumed();
    if (request.fuel_burnt != nullptr) *request.fuel_burnt = burnt;
    if (!request.fuel_cap) env.fuel_used(burnt);
  }
};

wasm::Value zero_of(wasm::ValType t) {
  switch (t) {
    case wasm::ValType::I64:
    case wasm::ValType::F32:
    case wasm::ValType::F64:
      return wasm::Value{t, 0};
    default:
      return wasm::Value::i32(0);
  }
}

// The balance in an image's bytes, 0 when they do not decode.
u128 image_balance(ByteView bytes) {
  auto raw = codec::compact_decode<account::AccountRaw>(bytes);
  return raw ? raw->balance : 0;
}

// Settles the queued transfers against the changes of the call and the block's balances.
Status settle_transfers(const ContractHostState& state, CallEnvironment& env,
                        std::map<std::string, account::AccountData>& changes) {
  if (state.pending_transfers.empty()) return {};
  const std::string& self = state.contract_address;
  u128 available = 0;
  if (auto it = changes.find(self); it != changes.end()) {
    available = it->second.balance;
  } else {
    available = env.balance(self).value_or(0);
  }
  std::vector<u128> recipient_balances;
  for (const CoinTransfer& t : state.pending_transfers) {
    if (available < t.amount) {
      return Err(fmt::format("Contract {} insufficient balance for velta_transfer: has {}, needs {}", self,
                             u128_to_string(available), u128_to_string(t.amount)));
    }
    available -= t.amount;
    recipient_balances.push_back(env.balance(t.recipient).value_or(0));
  }
  changes[self].balance = available;
  for (std::size_t i = 0; i < state.pending_transfers.size(); ++i) {
    const CoinTransfer& t = state.pending_transfers[i];
    auto [it, fresh] = changes.try_emplace(t.recipient);
    if (fresh) it->second.balance = recipient_balances[i];
    it->second.balance = saturating_add(it->second.balance, t.amount);
  }
  return {};
}

}  // namespace

Result<Bytes> encode_account_record(const account::AccountRaw& record) {
  auto bytes = codec::compact_encode(record);
  if (!bytes) return Err(std::move(bytes).error().message);
  return std::move(*bytes);
}

std::uint64_t fuel_for_compute_units(std::uint64_t units) {
  return units > kMaxFuel / kFuelPerComputeUnit ? kMaxFuel : units * kFuelPerComputeUnit;
}

std::counting_semaphore<kContractQuerySlots>& contract_query_slots() {
  static std::counting_semaphore<kContractQuerySlots> slots(kContractQuerySlots);
  return slots;
}

Result<CallOutcome> call_contract(CallRequest request) {
  if (request.xci_depth >= kMaxCallDepth) {
    return Err(fmt::format("XCI call depth exceeded maximum ({} >= {})", request.xci_depth, kMaxCallDepth));
  }
  if (!request.call_stack) request.call_stack = std::make_shared<CallStack>();
  {
    std::lock_guard lock(request.call_stack->mutex);
    if (request.call_stack->addresses.count(request.contract_address)) {
      return Err(fmt::format(
          "XCI reentrancy detected: contract '{}' is already on the call stack. Re-entrant cross-contract calls are "
          "forbidden.",
          util::char_prefix(request.contract_address, kReentrancyPrefixChars)));
    }
    request.call_stack->addresses.insert(request.contract_address);
  }
  CallStackEntry entry(request.call_stack, request.contract_address);
  CallEnvironment& env = *request.env;

  auto state = std::make_unique<ContractHostState>();
  state->caller = request.caller;
  state->contract_address = request.contract_address;
  for (const auto& access : request.kv_access_list) {
    if (access.contract != request.contract_address) continue;
    state->readable_keys.insert(access.key);
    if (access.writable) state->writable_keys.insert(access.key);
  }
  state->kv_access_list = request.kv_access_list;
  state->tx_signature = request.input;
  state->input_data = request.input;
  state->call_stack = request.call_stack;
  state->slot = request.slot;
  state->timestamp = request.timestamp;
  state->xci_depth = request.xci_depth;

  auto code = env.read_code(request.contract_address);
  if (!code) return Err(std::move(code).error());

  for (const std::string* address : {&request.contract_address, &request.caller}) {
    auto record = env.read_account(*address, request.slot);
    if (!record) return Err("Account load error: " + record.error());
    Bytes image = encode_account_record(*record).value_or(Bytes{});
    state->accounts.push_back(CallAccount{*address, image, image, true});
  }

  auto module = wasm::compile(*code);
  if (!module) return Err(std::move(module).error());
  wasm::Linker linker;
  if (auto st = register_host_functions(linker); !st) return Err(std::move(st).error());

  state->compute_units_remaining =
      request.compute_units ? request.compute_units : std::make_shared<ComputeUnits>(kDefaultComputeUnits);
  ComputeUnits& units = *state->compute_units_remaining;
  state->compute_unit_budget = units.load();
  state->env = &env;
  wasm::Store store(wasm::kContractLimits, state.get());
  const std::uint64_t fuel_cap = request.fuel_cap ? *request.fuel_cap : env.fuel_available();
  store.set_fuel(std::min(fuel_for_compute_units(state->compute_unit_budget), fuel_cap));
  FuelReport report{store, request, env};

  auto instance = linker.instantiate(store, *module);
  if (!instance) return Err(std::move(instance).error());
  const wasm::FuncType* type = instance->function_type(request.function_name);
  if (!type) return Err(fmt::format("Function '{}' not found in contract", request.function_name));
  std::vector<wasm::Value> args;
  for (auto t : type->params) args.push_back(zero_of(t));
  VLOG_DEBUG(kContractLogTarget, "Contract call: func='{}' signature=({} params) -> ({} results)",
             request.function_name, type->params.size(), type->results.size());

  auto results = store.call(*instance, request.function_name, args);
  if (!results) {
    std::string text = std::move(results).error();
    if (text.find("fuel") != std::string::npos) {
      return Err("Compute budget exhausted (guest code exceeded CU limit): " + text);
    }
    return Err(std::move(text));
  }
  std::int32_t rc = 0;
  if (!results->empty() && results->front().type == wasm::ValType::I32) rc = results->front().as_i32();
  if (request.after_run) request.after_run(*state);

  std::lock_guard lock(state->mutex);
  // Nested calls settled their own units; their fuel only shortened this store's.
  std::uint64_t consumed = store.fuel_consumed() - std::min(store.fuel_consumed(), state->nested_fuel);
  if (consumed >= kFuelPerComputeUnit) {
    std::uint64_t used = consumed / kFuelPerComputeUnit;
    std::uint64_t now = units.load();
    while (!units.compare_exchange_weak(now, now - std::min(used, now))) {
    }
  }

  // Accounts: the data a contract wrote is taken over; balances move only through transfers,
  // from the balances the block holds.
  std::map<std::string, account::AccountData> changes;
  for (const CallAccount& acc : state->accounts) {
    if (!acc.is_writable || acc.data == acc.loaded_data) continue;
    auto record = decode_account_record(acc.data);
    if (!record) return Err(std::move(record).error());
    u128 balance = env.balance(acc.address).value_or(image_balance(acc.loaded_data));
    changes[acc.address] = account::AccountData{balance, record->storage};
  }
  for (const auto& [address, change] : state->account_changes) changes[address] = change;
  if (auto st = settle_transfers(*state, env, changes); !st) return Err(std::move(st).error());

  CallOutcome outcome;
  for (const auto& [key, value] : state->kv_pending_writes) {
    if (state->kv_deleted_keys.count(key)) continue;
    outcome.kv_writes.emplace_back(Bytes(key.begin(), key.end()), value);
  }
  for (const std::string& key : state->kv_deleted_keys) outcome.kv_writes.emplace_back(Bytes(key.begin(), key.end()), Bytes{});
  if (!state->return_data.empty()) {
    outcome.return_data = state->return_data;
  } else {
    auto u = static_cast<std::uint32_t>(rc);
    outcome.return_data = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                           static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  }
  outcome.account_changes = std::move(changes);
  return outcome;
}

}  // namespace velta::contract
