// Calls into other contracts from a running contract: a nested call one level deeper on the
// same thread, sharing the counter, the call stack and the declared keys; its effects merge
// into the caller's pending state.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "contract/log_target.hpp"
#include "contract/runtime/call_contract.hpp"
#include "contract/runtime/host_support.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

using Args = std::span<const std::uint64_t>;
using Results = std::span<std::uint64_t>;

enum class InvokeForm { Program, Xci };

Status invoke_body(wasm::Caller& c, Args a, Results r, InvokeForm form) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 2500); !s) return s;
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto target_bytes = read_guest_slice(*memory, arg_i32(a, 0), arg_i32(a, 1));
  if (!target_bytes) return Err(std::move(target_bytes).error());
  if (!util::is_valid_utf8(ByteView(*target_bytes))) {
    return Err(std::string(form == InvokeForm::Program ? "Invalid program ID: not UTF-8"
                                                       : "xci_invoke: invalid program ID (not UTF-8)"));
  }
  auto input = read_guest_slice(*memory, arg_i32(a, 2), arg_i32(a, 3));
  if (!input) return Err(std::move(input).error());
  const std::string target(target_bytes->begin(), target_bytes->end());
  const int depth = st.xci_depth + 1;
  if (form == InvokeForm::Program) {
    VLOG_INFO(kContractLogTarget, "[XCI] Contract {} invoking {} (depth {})", st.contract_address, target, depth);
  }

  CallRequest nested;
  nested.caller = st.contract_address;
  nested.contract_address = target;
  nested.function_name = "main";
  nested.input = std::move(*input);
  nested.env = st.env;
  nested.kv_access_list = st.kv_access_list;
  nested.call_stack = st.call_stack;
  nested.slot = st.slot;
  nested.timestamp = st.timestamp;
  nested.compute_units = st.compute_units_remaining;
  nested.xci_depth = static_cast<std::uint8_t>(std::min(depth, 255));
  // The nested call burns the fuel this call still has; what it burnt is gone here too.
  nested.fuel_cap = c.store().fuel_remaining();
  std::uint64_t burnt = 0;
  nested.fuel_burnt = &burnt;
  auto outcome = call_contract(std::move(nested));
  c.store().consume_fuel(burnt);
  st.nested_fuel += burnt;
  if (!outcome) {
    if (form == InvokeForm::Program) {
      VLOG_ERROR(kContractLogTarget, "[XCI] Invoke {} failed: {}", target, outcome.error());
    } else {
      VLOG_ERROR(kContractLogTarget, "[XCI] xci_invoke {} failed: {}", target, outcome.error());
    }
    put_i32(r, kHostCodes.second);
    return {};
  }
  merge_nested_outcome(st, *outcome);

  const std::int64_t dst = arg_i32(a, 4);
  const std::uint64_t size = memory->size_bytes();
  const std::uint64_t room = dst >= 0 && std::uint64_t(dst) <= size ? size - std::uint64_t(dst) : 0;
  const std::size_t n = std::min<std::uint64_t>(room, outcome->return_data.size());
  if (n > 0) {
    if (auto s = memory->write(std::uint64_t(dst), ByteView(outcome->return_data.data(), n)); !s) return s;
  }
  if (form == InvokeForm::Program) {
    VLOG_INFO(kContractLogTarget, "[XCI] Invoke {} succeeded, returned {} bytes", target, n);
  }
  put_i32(r, static_cast<std::int32_t>(n));
  return {};
}

Status invoke_program_body(wasm::Caller& c, Args a, Results r) { return invoke_body(c, a, r, InvokeForm::Program); }
Status xci_invoke_body(wasm::Caller& c, Args a, Results r) { return invoke_body(c, a, r, InvokeForm::Xci); }

constexpr HostBodyEntry kCallBodies[] = {
    {"invoke_program", invoke_program_body},
    {"xci_invoke", xci_invoke_body},
};

}  // namespace

void merge_nested_outcome(ContractHostState& state, const CallOutcome& outcome) {
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [key, value] : outcome.kv_writes) {
      if (!util::is_valid_utf8(ByteView(key))) continue;
      state.kv_pending_writes.insert_or_assign(std::string(key.begin(), key.end()), value);
    }
    for (const auto& [address, change] : outcome.account_changes) state.account_changes.insert_or_assign(address, change);
  }
  for (const auto& [address, change] : outcome.account_changes) {
    auto it = std::find_if(state.accounts.begin(), state.accounts.end(),
                           [&](const CallAccount& acc) { return acc.address == address; });
    if (it == state.accounts.end()) continue;
    auto record = decode_account_record(it->data);
    if (!record) continue;
    record->balance = change.balance;
    record->storage = change.storage;
    if (auto bytes = encode_account_record(*record)) it->data = std::move(*bytes);
  }
}

std::span<const HostBodyEntry> call_host_bodies() { return kCallBodies; }

}  // namespace velta::contract
