// The coin functions of module "env": balances as the executing block holds them, and
// transfers queued for settlement when the call ends.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "contract/runtime/call_contract.hpp"
#include "contract/runtime/host_support.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

using Args = std::span<const std::uint64_t>;
using Results = std::span<std::uint64_t>;

u128 coin_balance(ContractHostState& st, const std::string& address) {
  return st.env ? st.env->balance(address).value_or(0) : 0;
}

Result<std::string> read_address(wasm::Caller& c, std::int32_t ptr, std::int32_t len, Status (*error)(Bytes)) {
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto bytes = read_guest_slice(*memory, ptr, len);
  if (!bytes) return Err(std::move(bytes).error());
  if (!util::is_valid_utf8(ByteView(*bytes))) return Err(error(std::move(*bytes)).error());
  return std::string(bytes->begin(), bytes->end());
}

Status coin_transfer(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 5000); !s) return s;
  const std::int64_t amount = arg_i64(a, 2);
  if (amount <= 0) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  auto to = read_address(c, arg_i32(a, 0), arg_i32(a, 1), transfer_address_error);
  if (!to) return Err(std::move(to).error());
  const u128 balance = coin_balance(st, st.contract_address);
  std::lock_guard lock(st.mutex);
  u128 queued = 0;
  for (const CoinTransfer& t : st.pending_transfers) queued = saturating_add(queued, t.amount);
  if (balance < saturating_add(queued, static_cast<u128>(amount))) {
    put_i32(r, kHostCodes.second);
    return {};
  }
  st.pending_transfers.push_back(CoinTransfer{std::move(*to), static_cast<u128>(amount)});
  put_i32(r, 0);
  return {};
}

Status coin_get_balance(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 200); !s) return s;
  auto address = read_address(c, arg_i32(a, 0), arg_i32(a, 1), balance_address_error);
  if (!address) return Err(std::move(address).error());
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  const u128 balance = coin_balance(st, *address);
  put_i64(r, static_cast<std::int64_t>(balance < kMax ? balance : kMax));
  return {};
}

constexpr HostBodyEntry kCoinBodies[] = {
    {"velta_transfer", coin_transfer},
    {"velta_get_balance", coin_get_balance},
};

}  // namespace

Status transfer_address_error(Bytes) { return Err(std::string("velta_transfer: to_address is not valid UTF-8")); }
Status balance_address_error(Bytes) { return Err(std::string("velta_get_balance: address is not valid UTF-8")); }

std::span<const HostBodyEntry> coin_host_bodies() { return kCoinBodies; }

}  // namespace velta::contract
