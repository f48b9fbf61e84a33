// The key-value functions of module "env": a contract's own keys in `contract_kv`, limited to
// the keys the transaction declared, written into the call's pending collections.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "contract/runtime/call_contract.hpp"
#include "contract/runtime/host_support.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

using Args = std::span<const std::uint64_t>;
using Results = std::span<std::uint64_t>;

constexpr std::size_t kScanKeyLimit = 256;

// The contract key (checked UTF-8) read from guest memory, and its storage key.
struct GuestKey {
  std::string key;
  std::string hash;
  std::string storage_key;
};

Result<GuestKey> read_key(wasm::Caller& c, const wasm::Memory& memory, std::int32_t ptr, std::int32_t len,
                          std::optional<Bytes>* value = nullptr, std::int32_t value_ptr = 0,
                          std::int32_t value_len = 0) {
  auto& st = host_state_of(c);
  auto bytes = read_guest_slice(memory, ptr, len);
  if (!bytes) return Err(std::move(bytes).error());
  if (value != nullptr) {
    auto v = read_guest_slice(memory, value_ptr, value_len);
    if (!v) return Err(std::move(v).error());
    *value = std::move(*v);
  }
  if (!util::is_valid_utf8(ByteView(*bytes))) return Err(utf8_error_text(*bytes));
  GuestKey out;
  out.key.assign(bytes->begin(), bytes->end());
  out.hash = kv_key_hash(*bytes);
  out.storage_key = st.contract_address + ":" + out.key;
  return out;
}

// Charge, memory, key: the common start of the functions.
Result<std::pair<wasm::Memory, GuestKey>> kv_start(wasm::Caller& c, std::uint64_t cost, std::int32_t ptr,
                                                   std::int32_t len) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, cost); !s) return Err(std::move(s).error());
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto key = read_key(c, *memory, ptr, len);
  if (!key) return Err(std::move(key).error());
  return std::make_pair(*memory, std::move(*key));
}

std::optional<Bytes> pending_value(ContractHostState& st, const std::string& storage_key) {
  std::lock_guard lock(st.mutex);
  auto it = st.kv_pending_writes.find(storage_key);
  if (it == st.kv_pending_writes.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> stored_value(ContractHostState& st, const std::string& storage_key) {
  return st.env ? st.env->kv_value(storage_key) : std::nullopt;
}

Status kv_set_body(wasm::Caller& c, Args a, Results) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 1000); !s) return s;
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  std::optional<Bytes> value;
  auto key = read_key(c, *memory, arg_i32(a, 0), arg_i32(a, 1), &value, arg_i32(a, 2), arg_i32(a, 3));
  if (!key) return Err(std::move(key).error());
  if (!st.writable_keys.contains(key->hash)) {
    return Err(fmt::format("Access Denied: Write to undeclared key (hash: {})", key->hash));
  }
  std::lock_guard lock(st.mutex);
  st.kv_pending_writes.insert_or_assign(key->storage_key, std::move(*value));
  return {};
}

Status kv_get_body(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto started = kv_start(c, 200, arg_i32(a, 0), arg_i32(a, 1));
  if (!started) return Err(std::move(started).error());
  auto& [memory, key] = *started;
  if (!st.readable_keys.contains(key.hash)) {
    return Err(fmt::format("Access Denied: Read from undeclared key (hash: {})", key.hash));
  }
  std::optional<Bytes> value = pending_value(st, key.storage_key);
  if (!value) value = stored_value(st, key.storage_key);
  if (!value) return Err(std::string("Key not found"));
  const std::int32_t out = arg_i32(a, 2);
  if (!guest_range_fits(memory, out, value->size())) return Err(std::string("Return buffer too small"));
  if (!value->empty()) {
    if (auto s = memory.write(std::uint64_t(out), *value); !s) return s;
  }
  put_i32(r, static_cast<std::int32_t>(static_cast<std::uint32_t>(value->size())));
  return {};
}

Status kv_delete_body(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto started = kv_start(c, 500, arg_i32(a, 0), arg_i32(a, 1));
  if (!started) return Err(std::move(started).error());
  const GuestKey& key = started->second;
  if (!st.writable_keys.contains(key.hash)) {
    return Err(fmt::format("Access Denied: Delete of undeclared key (hash: {})", key.hash));
  }
  std::lock_guard lock(st.mutex);
  st.kv_deleted_keys.insert(key.storage_key);
  st.kv_pending_writes.erase(key.storage_key);
  put_i32(r, 0);
  return {};
}

Status kv_exists_body(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto started = kv_start(c, 100, arg_i32(a, 0), arg_i32(a, 1));
  if (!started) return Err(std::move(started).error());
  const GuestKey& key = started->second;
  if (!st.readable_keys.contains(key.hash)) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  {
    std::lock_guard lock(st.mutex);
    if (st.kv_pending_writes.contains(key.storage_key)) {
      put_i32(r, 1);
      return {};
    }
    if (st.kv_deleted_keys.contains(key.storage_key)) {
      put_i32(r, 0);
      return {};
    }
  }
  put_i32(r, stored_value(st, key.storage_key) ? 1 : 0);
  return {};
}

Status kv_scan_prefix_body(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto started = kv_start(c, 5000, arg_i32(a, 0), arg_i32(a, 1));
  if (!started) return Err(std::move(started).error());
  const std::string full_prefix = st.contract_address + ":" + started->second.key;
  const std::int32_t max_keys = arg_i32(a, 4);
  const std::size_t limit = max_keys <= 0 ? 0 : std::min<std::size_t>(std::size_t(max_keys), kScanKeyLimit);
  std::vector<std::string> listed;
  if (limit > 0 && st.env != nullptr) {
    const std::size_t cut = st.contract_address.size() + 1;
    for (const std::string& storage_key : st.env->kv_keys(full_prefix, kKvScanVisitLimit)) {
      if (listed.size() >= limit) break;
      if (storage_key.size() < cut) continue;
      std::string key = storage_key.substr(cut);
      if (!st.readable_keys.contains(kv_key_hash(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())))) {
        continue;
      }
      listed.push_back(std::move(key));
    }
  }
  if (listed.empty()) {
    put_i32(r, 0);
    return {};
  }
  if (auto s = charge_or_trap(st, 100 * listed.size()); !s) return s;
  std::string text;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += listed[i];
  }
  std::size_t n = text.size();
  const std::int32_t out_len = arg_i32(a, 3);
  if (out_len >= 0 && std::size_t(out_len) < n) n = std::size_t(out_len);
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  if (auto s = write_guest(*memory, arg_i32(a, 2), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), n)); !s) {
    return s;
  }
  put_i32(r, static_cast<std::int32_t>(listed.size()));
  return {};
}

constexpr HostBodyEntry kKvBodies[] = {
    {"kv_set", kv_set_body},       {"kv_get", kv_get_body},
    {"kv_delete", kv_delete_body}, {"kv_exists", kv_exists_body},
    {"kv_scan_prefix", kv_scan_prefix_body},
};

}  // namespace

std::span<const HostBodyEntry> kv_host_bodies() { return kKvBodies; }

}  // namespace velta::contract
