#include "contract/runtime/host_functions.hpp"

#include <fmt/format.h>

#include "contract/runtime/host_support.hpp"
#include "crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

wasm::ValType host_value_type(char c) { return c == 'I' ? wasm::ValType::I64 : wasm::ValType::I32; }

HostBody host_body_for(std::string_view name) {
  for (auto bodies : {env_host_bodies(), kv_host_bodies(), coin_host_bodies(), call_host_bodies()}) {
    for (const HostBodyEntry& entry : bodies) {
      if (entry.name == name) return entry.body;
    }
  }
  return nullptr;
}

Status register_host_group(wasm::Linker& linker, HostGroup group) {
  for (const HostImport& import : kHostImports) {
    if (import.group != group) continue;
    HostBody body = host_body_for(import.name);
    if (body == nullptr) return Err(fmt::format("no body for host function {}", import.name));
    auto st = linker.define_function(std::string(kHostModule), std::string(import.name), host_import_type(import),
                                     wasm::HostFunction(body));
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

bool charge_units(ContractHostState& state, std::uint64_t cost) {
  return charge_compute_units(*state.compute_units_remaining, cost);
}

Status charge_or_trap(ContractHostState& state, std::uint64_t cost) {
  if (!charge_units(state, cost)) return Err(std::string(kOutOfUnitsTrap));
  return {};
}

std::optional<wasm::Memory> guest_memory(wasm::Caller& caller) { return caller.memory("memory"); }

Result<wasm::Memory> guest_memory_or_trap(wasm::Caller& caller) {
  auto memory = guest_memory(caller);
  if (!memory) return Err(std::string(kNoMemoryTrap));
  return *memory;
}

bool guest_range_fits(const wasm::Memory& memory, std::int32_t pointer, std::uint64_t n) {
  const std::int64_t p = pointer;
  const std::uint64_t size = memory.size_bytes();
  return p >= 0 && static_cast<std::uint64_t>(p) <= size && n <= size - static_cast<std::uint64_t>(p);
}

Status write_guest(wasm::Memory& memory, std::int32_t pointer, ByteView bytes) {
  if (!guest_range_fits(memory, pointer, bytes.size())) return Err(std::string(kOutOfBoundsTrap));
  return memory.write(static_cast<std::uint64_t>(pointer), bytes);
}

std::string utf8_lossy(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : util::utf8_sequence_length(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // One U+FFFD for the longest prefix of a well-formed sequence that starts here.
    std::size_t want = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      want = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      want = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < want && j < text.size(); ++k, ++j) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) break;
    }
    out.append("\xEF\xBF\xBD");
    i = j;
  }
  return out;
}

std::string utf8_error_text(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const std::size_t n = util::utf8_sequence_length(text, i);
    if (n == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += n - 1;
  }
  return "invalid utf-8";
}

std::string kv_key_hash(ByteView key) {
  auto digest = crypto::blake3(key);
  return util::hex_encode(ByteView(digest.data(), digest.size()));
}

}  // namespace velta::contract
