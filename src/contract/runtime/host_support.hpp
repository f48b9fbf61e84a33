#pragma once
// What the bodies of the "env" functions share: the call's state, argument reading, unit
// charges, the guest memory and its write rule, and the texts and codes a contract sees.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/runtime/host_state.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "wasm/wasm.hpp"

namespace velta::contract {

// Result codes of the host functions. Contracts see them, so they are protocol.
struct HostResultCodes {
  std::int32_t refused;         // copy_input_data, set_return_data, acc_read/acc_write index, transfer amount, ed25519 key
  std::int32_t second;          // acc_write not writable, no memory (acc_read, copy_tx_signature), transfer balance,
                                // a failed nested call
  std::int32_t third;           // acc_write without memory; out of bounds (acc_read, copy_tx_signature)
  std::int32_t fourth;          // acc_write: negative length or unreadable source
  std::int32_t out_of_units;    // the compute units ran out
};
inline constexpr HostResultCodes kHostCodes{-1, -2, -3, -4, -100};
static_assert(kHostCodes.out_of_units == -100 && kHostCodes.refused == -1 && kHostCodes.fourth == -4);

inline constexpr std::string_view kOutOfUnitsTrap = "Exceeded compute unit budget";
inline constexpr std::string_view kNoMemoryTrap = "Memory export not found";
inline constexpr std::string_view kOutOfBoundsTrap = "out of bounds memory access";
// kv_scan_prefix visits at most this many stored entries per call, the same on every node.
inline constexpr std::size_t kKvScanVisitLimit = 4'096;
inline constexpr std::string_view kContractRuntimeLogTarget = "velta_blockchain::contract_runtime";

using HostBody = Status (*)(wasm::Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t>);
struct HostBodyEntry {
  std::string_view name;
  HostBody body;
};
// The bodies, by the part of the interface they serve.
std::span<const HostBodyEntry> env_host_bodies();
std::span<const HostBodyEntry> kv_host_bodies();
std::span<const HostBodyEntry> coin_host_bodies();
std::span<const HostBodyEntry> call_host_bodies();

inline ContractHostState& host_state_of(wasm::Caller& caller) {
  return *static_cast<ContractHostState*>(caller.host_data());
}
inline std::int32_t arg_i32(std::span<const std::uint64_t> args, std::size_t i) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(args[i]));
}
inline std::int64_t arg_i64(std::span<const std::uint64_t> args, std::size_t i) {
  return static_cast<std::int64_t>(args[i]);
}
inline void put_i32(std::span<std::uint64_t> results, std::int32_t v) { results[0] = static_cast<std::uint32_t>(v); }
inline void put_i64(std::span<std::uint64_t> results, std::int64_t v) { results[0] = static_cast<std::uint64_t>(v); }

// A length argument widened as a signed value: a negative one is a huge unsigned count.
inline std::uint64_t widened(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

bool charge_units(ContractHostState& state, std::uint64_t cost);
// The charge, or the trap "Exceeded compute unit budget".
Status charge_or_trap(ContractHostState& state, std::uint64_t cost);

// The calling instance's export "memory".
std::optional<wasm::Memory> guest_memory(wasm::Caller& caller);
Result<wasm::Memory> guest_memory_or_trap(wasm::Caller& caller);

// The write rule: pointer (widened as signed) within the memory and n no more than the room.
bool guest_range_fits(const wasm::Memory& memory, std::int32_t pointer, std::uint64_t n);
// Writes after the rule; its failure is the engine's out-of-bounds trap.
Status write_guest(wasm::Memory& memory, std::int32_t pointer, ByteView bytes);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);
// The error of decoding bytes that are not well-formed UTF-8.
std::string utf8_error_text(ByteView bytes);

// Lowercase hex of BLAKE3 of the key: how a transaction declares the keys it may touch.
std::string kv_key_hash(ByteView key);

}  // namespace velta::contract
