// Environment values, copies of the call's own values, account data, return data, hashing,
// signature checks and the message functions of module "env".
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "contract/runtime/call_contract.hpp"
#include "contract/runtime/host_support.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

using Args = std::span<const std::uint64_t>;
using Results = std::span<std::uint64_t>;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMessagePrefix = 256;
constexpr std::size_t kReturnDataMax = 65'536;
// Log and event lines show at most this many bytes of what the contract passed.
constexpr std::size_t kLogLineBytes = 1'024;

std::int64_t capped_i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : std::int64_t(v); }

Status env_get_slot(wasm::Caller& c, Args, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 5); !s) return s;
  put_i64(r, static_cast<std::int64_t>(st.slot));
  return {};
}

Status env_get_timestamp(wasm::Caller& c, Args, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 5); !s) return s;
  put_i64(r, static_cast<std::int64_t>(st.timestamp));
  return {};
}

Status env_eu_remaining(wasm::Caller& c, Args, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 1); !s) return s;
  put_i64(r, capped_i64(st.compute_units_remaining->load()));
  return {};
}

Status env_eu_budget(wasm::Caller& c, Args, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 1); !s) return s;
  put_i64(r, capped_i64(st.compute_unit_budget));
  return {};
}

Status env_xci_depth(wasm::Caller& c, Args, Results r) {
  put_i32(r, host_state_of(c).xci_depth);
  return {};
}

// velta_get_self and velta_get_caller: a negative max_len copies the whole value.
Status copy_text_out(wasm::Caller& c, Args a, Results r, const std::string& value) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 20); !s) return s;
  const std::uint64_t n = std::min<std::uint64_t>(widened(arg_i32(a, 1)), value.size());
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  ByteView bytes(reinterpret_cast<const std::uint8_t*>(value.data()), n);
  if (auto s = write_guest(*memory, arg_i32(a, 0), bytes); !s) return s;
  put_i32(r, static_cast<std::int32_t>(n));
  return {};
}

Status env_get_self(wasm::Caller& c, Args a, Results r) {
  return copy_text_out(c, a, r, host_state_of(c).contract_address);
}
Status env_get_caller(wasm::Caller& c, Args a, Results r) { return copy_text_out(c, a, r, host_state_of(c).caller); }

Status env_get_caller_program(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  const std::int64_t dst = arg_i32(a, 0);
  const std::uint64_t size = memory->size_bytes();
  const std::uint64_t room = dst >= 0 && static_cast<std::uint64_t>(dst) <= size ? size - std::uint64_t(dst) : 0;
  const std::uint64_t n = std::min<std::uint64_t>(room, st.caller.size());
  if (n > 0) {
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(st.caller.data()), n);
    if (auto s = memory->write(static_cast<std::uint64_t>(dst), bytes); !s) return s;
  }
  put_i32(r, static_cast<std::int32_t>(n));
  return {};
}

Status env_copy_input_data(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  const std::int32_t dst = arg_i32(a, 0);
  const std::int32_t max_len = arg_i32(a, 1);
  if (dst < 0 || max_len < 0) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  if (auto s = charge_or_trap(st, 30 + std::uint64_t(max_len) / 100); !s) return s;
  const std::size_t n = std::min<std::size_t>(std::size_t(max_len), st.input_data.size());
  if (n == 0) {
    put_i32(r, 0);
    return {};
  }
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  if (auto s = write_guest(*memory, dst, ByteView(st.input_data.data(), n)); !s) return s;
  put_i32(r, static_cast<std::int32_t>(n));
  return {};
}

// The copy of copy_tx_signature and acc_read: no memory and out of bounds are result codes.
Status copy_out_coded(wasm::Caller& c, Results r, std::int32_t dst, ByteView bytes) {
  auto memory = guest_memory(c);
  if (!memory) {
    put_i32(r, kHostCodes.second);
    return {};
  }
  if (!guest_range_fits(*memory, dst, bytes.size())) {
    put_i32(r, kHostCodes.third);
    return {};
  }
  if (auto s = memory->write(std::uint64_t(dst), bytes); !s) return s;
  put_i32(r, static_cast<std::int32_t>(bytes.size()));
  return {};
}

Status env_copy_tx_signature(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  const std::int32_t dst = arg_i32(a, 0);
  const std::uint64_t max_len = widened(arg_i32(a, 1));
  if (!charge_units(st, 50 + max_len / 10)) {
    put_i32(r, kHostCodes.out_of_units);
    return {};
  }
  return copy_out_coded(c, r, dst, ByteView(st.tx_signature.data(), std::min<std::uint64_t>(max_len, st.tx_signature.size())));
}

CallAccount* account_at(ContractHostState& st, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= st.accounts.size()) return nullptr;
  return &st.accounts[static_cast<std::size_t>(index)];
}

Status env_get_acc_len(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (!charge_units(st, 10)) {
    put_i32(r, kHostCodes.out_of_units);
    return {};
  }
  const CallAccount* acc = account_at(st, arg_i32(a, 0));
  put_i32(r, acc ? static_cast<std::int32_t>(static_cast<std::uint32_t>(acc->data.size())) : 0);
  return {};
}

Status env_acc_read(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  const std::int32_t dst = arg_i32(a, 1);
  const std::uint64_t max_len = widened(arg_i32(a, 2));
  if (!charge_units(st, 100 + max_len / 10)) {
    put_i32(r, kHostCodes.out_of_units);
    return {};
  }
  const CallAccount* acc = account_at(st, arg_i32(a, 0));
  if (!acc) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  return copy_out_coded(c, r, dst, ByteView(acc->data.data(), std::min<std::uint64_t>(max_len, acc->data.size())));
}

Status env_acc_write(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  const std::int32_t len = arg_i32(a, 2);
  if (len < 0) {
    put_i32(r, kHostCodes.fourth);
    return {};
  }
  if (!charge_units(st, 100 + std::uint64_t(len) / 10)) {
    put_i32(r, kHostCodes.out_of_units);
    return {};
  }
  CallAccount* acc = account_at(st, arg_i32(a, 0));
  if (!acc) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  if (!acc->is_writable) {
    put_i32(r, kHostCodes.second);
    return {};
  }
  auto memory = guest_memory(c);
  if (!memory) {
    put_i32(r, kHostCodes.third);
    return {};
  }
  auto bytes = read_guest_slice(*memory, arg_i32(a, 1), len);
  if (!bytes) {
    put_i32(r, kHostCodes.fourth);
    return {};
  }
  acc->data = std::move(*bytes);
  put_i32(r, 0);
  return {};
}

Status env_set_return_data(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  const std::int32_t len = arg_i32(a, 1);
  if (static_cast<std::uint32_t>(len) > kReturnDataMax) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto bytes = read_guest_slice(*memory, arg_i32(a, 0), len);
  if (!bytes) return Err(std::move(bytes).error());
  if (auto s = charge_or_trap(st, 200 + std::uint64_t(len) / 10); !s) return s;
  {
    std::lock_guard lock(st.mutex);
    st.return_data = std::move(*bytes);
  }
  put_i32(r, 0);
  return {};
}

template <Hash32 (*Digest)(ByteView) noexcept, std::uint64_t Base>
Status env_digest(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  const std::int32_t len = arg_i32(a, 1);
  auto bytes = read_guest_slice(*memory, arg_i32(a, 0), len);
  if (!bytes) return Err(std::move(bytes).error());
  if (auto s = charge_or_trap(st, Base + std::uint64_t(len) / 100); !s) return s;
  const Hash32 digest = Digest(*bytes);
  if (auto s = write_guest(*memory, arg_i32(a, 2), ByteView(digest.data(), digest.size())); !s) return s;
  put_i32(r, 32);
  return {};
}

Status env_get_block_hash(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 500); !s) return s;
  const std::int64_t slot = arg_i64(a, 0);
  if (slot < 0) {
    put_i32(r, 0);
    return {};
  }
  std::optional<std::string> text = st.env ? st.env->block_hash(static_cast<std::uint64_t>(slot)) : std::nullopt;
  std::array<std::uint8_t, 32> out{};
  if (text) {
    auto decoded = util::hex_decode(*text);
    if (decoded && decoded->size() >= 32) std::copy_n(decoded->begin(), 32, out.begin());
  } else {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(slot) >> (8 * i));
    out = crypto::blake3(ByteView(le.data(), le.size()));
  }
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  if (auto s = write_guest(*memory, arg_i32(a, 1), ByteView(out.data(), out.size())); !s) return s;
  put_i32(r, 32);
  return {};
}

// A 32-byte string that decodes to a point of the curve (small order included).
bool decodes_to_curve_point(ByteView key) {
  if (sodium_init() < 0) return false;
  std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
  return crypto_core_ed25519_add(sum.data(), key.data(), key.data()) == 0;
}

Status env_verify_ed25519(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 1000); !s) return s;
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto message = read_guest_slice(*memory, arg_i32(a, 1), arg_i32(a, 2));
  if (!message) return Err(std::move(message).error());
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> sig{};
  for (auto [ptr, out] : {std::pair{arg_i32(a, 0), std::span<std::uint8_t>(key)},
                          std::pair{arg_i32(a, 3), std::span<std::uint8_t>(sig)}}) {
    if (!guest_range_fits(*memory, ptr, out.size())) return Err(std::string(kOutOfBoundsTrap));
    if (auto s = memory->read(std::uint64_t(ptr), out); !s) return s;
  }
  if (!decodes_to_curve_point(key) || sig[63] >= 0x20) {
    put_i32(r, kHostCodes.refused);
    return {};
  }
  put_i32(r, crypto::ed25519_verify(key, *message, sig) ? 1 : 0);
  return {};
}

// At most kLogLineBytes of the text (cut on a character boundary), control characters
// escaped, and the full length when it was cut.
std::string log_line_text(std::string_view text) {
  std::string_view shown = text;
  if (shown.size() > kLogLineBytes) {
    std::size_t cut = kLogLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size());
  for (char ch : shown) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(ch);
    }
  }
  if (shown.size() < text.size()) out += fmt::format(" \u2026 ({} bytes)", text.size());
  return out;
}

Status env_emit_log(wasm::Caller& c, Args a, Results) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 50); !s) return s;
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto bytes = read_guest_slice(*memory, arg_i32(a, 0), arg_i32(a, 1));
  if (!bytes) return Err(std::move(bytes).error());
  if (!util::is_valid_utf8(ByteView(*bytes))) return Err(utf8_error_text(*bytes));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  VLOG_INFO(kContractRuntimeLogTarget, "[CONTRACT LOG][{}] {}", st.contract_address, log_line_text(text));
  return {};
}

Status env_emit_event(wasm::Caller& c, Args a, Results r) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 200 + widened(arg_i32(a, 3)) / 10); !s) return s;
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto topic = read_guest_slice(*memory, arg_i32(a, 0), arg_i32(a, 1));
  if (!topic) return Err(std::move(topic).error());
  auto data = read_guest_slice(*memory, arg_i32(a, 2), arg_i32(a, 3));
  if (!data) return Err(std::move(data).error());
  VLOG_INFO(kContractRuntimeLogTarget, "[VELTA EVENT][{}][topic={}] {}", st.contract_address,
            log_line_text(utf8_lossy(*topic)), log_line_text(util::hex_encode(*data)));
  put_i32(r, 0);
  return {};
}

Result<std::string> message_prefix(wasm::Caller& c, std::int32_t ptr, std::int32_t len) {
  auto memory = guest_memory_or_trap(c);
  if (!memory) return Err(std::move(memory).error());
  auto bytes = read_guest_slice(*memory, ptr, len);
  if (!bytes) return Err(std::move(bytes).error());
  bytes->resize(std::min(bytes->size(), kMessagePrefix));
  return utf8_lossy(*bytes);
}

Status env_abort(wasm::Caller& c, Args a, Results) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 10); !s) return s;
  auto text = message_prefix(c, arg_i32(a, 0), arg_i32(a, 1));
  if (!text) return Err(std::move(text).error());
  return Err(fmt::format("[CONTRACT ABORT][{}] {}", st.contract_address, *text));
}

Status env_require(wasm::Caller& c, Args a, Results) {
  auto& st = host_state_of(c);
  if (auto s = charge_or_trap(st, 10); !s) return s;
  if (arg_i32(a, 0) != 0) return {};
  auto text = message_prefix(c, arg_i32(a, 1), arg_i32(a, 2));
  if (!text) return Err(std::move(text).error());
  return Err(fmt::format("[CONTRACT REQUIRE FAILED] {}", *text));
}

constexpr HostBodyEntry kEnvBodies[] = {
    {"acc_read", env_acc_read},
    {"acc_write", env_acc_write},
    {"get_acc_len", env_get_acc_len},
    {"copy_tx_signature", env_copy_tx_signature},
    {"emit_log", env_emit_log},
    {"velta_get_slot", env_get_slot},
    {"velta_get_timestamp", env_get_timestamp},
    {"velta_get_self", env_get_self},
    {"velta_get_caller", env_get_caller},
    {"emit_event", env_emit_event},
    {"velta_sha256", env_digest<crypto::sha256, 100>},
    {"velta_blake3", env_digest<crypto::blake3, 50>},
    {"velta_verify_ed25519", env_verify_ed25519},
    {"velta_require", env_require},
    {"velta_get_eu_remaining", env_eu_remaining},
    {"copy_input_data", env_copy_input_data},
    {"velta_set_return_data", env_set_return_data},
    {"velta_abort", env_abort},
    {"velta_get_eu_budget", env_eu_budget},
    {"velta_get_block_hash", env_get_block_hash},
    {"get_xci_depth", env_xci_depth},
    {"get_cpi_depth", env_xci_depth},
    {"get_caller_program", env_get_caller_program},
};

}  // namespace

std::span<const HostBodyEntry> env_host_bodies() { return kEnvBodies; }

}  // namespace velta::contract
