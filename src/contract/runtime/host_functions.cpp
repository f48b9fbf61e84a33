#include "contract/runtime/host_functions.hpp"

#include <fmt/format.h>

namespace velta::contract {
namespace {

wasm::ValType host_value_type(char c) { return c == 'I' ? wasm::ValType::I64 : wasm::ValType::I32; }

// Bodies arrive with the host operations; until then every import traps when called.
Status register_host_group(wasm::Linker& linker, HostGroup group) {
  for (const HostImport& import : kHostImports) {
    if (import.group != group) continue;
    std::string name(import.name);
    auto body = [name](wasm::Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t>) -> Status {
      return Err(fmt::format("host function {} not available yet", name));
    };
    auto st = linker.define_function(std::string(kHostModule), name, host_import_type(import), std::move(body));
    if (!st) return st;
  }
  return {};
}

}  // namespace

wasm::FuncType host_import_type(const HostImport& import) {
  wasm::FuncType t;
  for (char c : import.params) t.params.push_back(host_value_type(c));
  for (char c : import.result) t.results.push_back(host_value_type(c));
  return t;
}

Status register_account_host_functions(wasm::Linker& linker) { return register_host_group(linker, HostGroup::Accounts); }
Status register_core_host_functions(wasm::Linker& linker) { return register_host_group(linker, HostGroup::Core); }
Status register_call_host_functions(wasm::Linker& linker) { return register_host_group(linker, HostGroup::Calls); }

Status register_host_functions(wasm::Linker& linker) {
  if (auto st = register_account_host_functions(linker); !st) return st;
  if (auto st = register_core_host_functions(linker); !st) return st;
  return register_call_host_functions(linker);
}

Result<Bytes> read_guest_slice(const wasm::Memory& memory, std::int32_t pointer, std::int32_t length) {
  if (length < 0) return Err(fmt::format("guest slice: negative length {}", length));
  if (pointer < 0) return Err(fmt::format("guest slice: negative pointer {}", pointer));
  if (static_cast<std::uint32_t>(length) > kMaxGuestSlice) {
    return Err(fmt::format("guest slice: length {} exceeds max {}", length, kMaxGuestSlice));
  }
  std::uint64_t end = std::uint64_t(pointer) + std::uint64_t(length);
  std::uint64_t size = memory.size_bytes();
  if (end > size) return Err(fmt::format("guest slice: end {} past memory size {}", end, size));
  Bytes out(static_cast<std::size_t>(length));
  if (auto st = memory.read(static_cast<std::uint64_t>(pointer), out); !st) return Err(std::move(st).error());
  return out;
}

bool charge_compute_units(ComputeUnits& remaining, std::uint64_t cost) {
  std::uint64_t now = remaining.load();
  do {
    if (now < cost) return false;
  } while (!remaining.compare_exchange_weak(now, now - cost));
  return true;
}

}  // namespace velta::contract
