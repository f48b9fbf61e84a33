#pragma once
// The 32 functions a contract imports from module "env": their types, their registration in
// three groups, and the helpers every host function shares.
#include <array>
#include <cstdint>
#include <string_view>

#include "contract/runtime/host_state.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "wasm/wasm.hpp"

namespace velta::contract {

enum class HostGroup : std::uint8_t { Accounts, Core, Calls };

// One import: parameters as 'i' (i32) and 'I' (i64), the result likewise or empty.
struct HostImport {
  std::string_view name;
  std::string_view params;
  std::string_view result;
  HostGroup group;
};

inline constexpr std::array<HostImport, 32> kHostImports{{
    {"acc_read", "iii", "i", HostGroup::Accounts},
    {"acc_write", "iii", "i", HostGroup::Accounts},
    {"get_acc_len", "i", "i", HostGroup::Accounts},
    {"copy_tx_signature", "ii", "i", HostGroup::Core},
    {"kv_set", "iiii", "", HostGroup::Core},
    {"kv_get", "iii", "i", HostGroup::Core},
    {"emit_log", "ii", "", HostGroup::Core},
    {"velta_transfer", "iiI", "i", HostGroup::Core},
    {"velta_get_balance", "ii", "I", HostGroup::Core},
    {"velta_get_slot", "", "I", HostGroup::Core},
    {"velta_get_timestamp", "", "I", HostGroup::Core},
    {"velta_get_self", "ii", "i", HostGroup::Core},
    {"velta_get_caller", "ii", "i", HostGroup::Core},
    {"emit_event", "iiii", "i", HostGroup::Core},
    {"velta_sha256", "iii", "i", HostGroup::Core},
    {"velta_blake3", "iii", "i", HostGroup::Core},
    {"velta_verify_ed25519", "iiii", "i", HostGroup::Core},
    {"kv_delete", "ii", "i", HostGroup::Core},
    {"kv_exists", "ii", "i", HostGroup::Core},
    {"velta_require", "iii", "", HostGroup::Core},
    {"velta_get_eu_remaining", "", "I", HostGroup::Core},
    {"copy_input_data", "ii", "i", HostGroup::Core},
    {"velta_set_return_data", "ii", "i", HostGroup::Core},
    {"velta_abort", "ii", "", HostGroup::Core},
    {"velta_get_eu_budget", "", "I", HostGroup::Core},
    {"kv_scan_prefix", "iiiii", "i", HostGroup::Core},
    {"velta_get_block_hash", "Ii", "i", HostGroup::Core},
    {"invoke_program", "iiiii", "i", HostGroup::Calls},
    {"get_xci_depth", "", "i", HostGroup::Calls},
    {"get_cpi_depth", "", "i", HostGroup::Calls},
    {"xci_invoke", "iiiii", "i", HostGroup::Calls},
    {"get_caller_program", "i", "i", HostGroup::Calls},
}};

inline constexpr std::string_view kHostModule = "env";
inline constexpr std::uint32_t kMaxGuestSlice = 1'048'576;

// The WebAssembly type of an import.
wasm::FuncType host_import_type(const HostImport& import);

// One group into the linker, in table order; the first refused definition ends it.
Status register_account_host_functions(wasm::Linker& linker);
Status register_core_host_functions(wasm::Linker& linker);
Status register_call_host_functions(wasm::Linker& linker);
// The three groups in order; the first error stops the registration.
Status register_host_functions(wasm::Linker& linker);

// A copy of guest bytes [pointer, pointer + length). Errors, checked in this order:
// "guest slice: negative length {}", "guest slice: negative pointer {}",
// "guest slice: length {} exceeds max {}", "guest slice: end {} past memory size {}".
Result<Bytes> read_guest_slice(const wasm::Memory& memory, std::int32_t pointer, std::int32_t length);

// The traps of velta_transfer and velta_get_balance for an address that is not UTF-8; the
// bytes are released.
Status transfer_address_error(Bytes address);
Status balance_address_error(Bytes address);

// Takes `cost` units when that many are left (compare-and-swap; exactly the rest leaves 0).
bool charge_compute_units(ComputeUnits& remaining, std::uint64_t cost);

}  // namespace velta::contract
