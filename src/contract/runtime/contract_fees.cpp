#include "contract/runtime/contract_fees.hpp"

#include <nlohmann/json.hpp>

#include "contract/log_target.hpp"
#include "crypto/blake3.hpp"
#include "netparams/network.hpp"
#include "sync/slot_clock.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::contract {
namespace {

constexpr std::string_view kAddressTag = "velta:v1:contract:";
constexpr std::size_t kAddressCodePrefix = 256;

void address_append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::optional<std::uint64_t> genesis_unsigned_member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::uint64_t contract_fee(const FeeParams& params, std::uint64_t seconds, std::uint32_t nanoseconds,
                           std::uint64_t size_kb) {
  std::uint64_t time_ms = seconds * 1000 + nanoseconds / 1'000'000;
  std::uint64_t total = params.base + time_ms * params.per_ms + size_kb * params.per_kb;
  VLOG_INFO(kContractLogTarget, "Gas Fee Calculation: Base: {} | Time: {} ms | Memory: {} KB | Total: {}",
            params.base, time_ms, size_kb, total);
  return total;
}

std::string derive_contract_address(const transaction::Transaction& tx, ByteView code) {
  transaction::Transaction without_to = tx;
  without_to.to.clear();
  Bytes input;
  address_append(input, kAddressTag);
  address_append(input, tx.from);
  address_append(input, ":");
  address_append(input, transaction::canonical_tx_hash(without_to));
  address_append(input, ":");
  input.insert(input.end(), code.begin(), code.begin() + std::min(code.size(), kAddressCodePrefix));
  auto digest = crypto::blake3(input);
  return util::base58_encode(ByteView(digest.data(), digest.size()));
}

std::optional<std::uint64_t> canonical_genesis_time_us() {
  static const std::optional<std::uint64_t> value = []() -> std::optional<std::uint64_t> {
    auto doc = nlohmann::json::parse(netparams::built_in_network().genesis_config_json, nullptr, false);
    if (doc.is_object() && doc.contains("block")) {
      if (auto ts = genesis_unsigned_member(doc["block"], "timestamp")) return ts;
    }
    auto seconds = genesis_unsigned_member(doc, "genesis_time");
    if (!seconds || *seconds > UINT64_MAX / 1'000'000) return std::nullopt;
    return *seconds * 1'000'000;
  }();
  return value;
}

Result<std::pair<std::uint64_t, std::uint64_t>> execution_timestamp_at(std::uint64_t slot,
                                                                       std::optional<std::uint64_t> genesis_us,
                                                                       std::uint64_t slot_ms) {
  if (!genesis_us) return Err("WASM execution requires a canonical genesis timestamp");
  std::uint64_t offset_ms = 0;
  std::uint64_t total_ms = 0;
  if (__builtin_mul_overflow(slot, slot_ms, &offset_ms) ||
      __builtin_add_overflow(offset_ms, *genesis_us / 1000, &total_ms)) {
    return Err(fmt::format("WASM execution timestamp overflow at slot {}", slot));
  }
  return std::make_pair(slot, total_ms / 1000);
}

Result<std::pair<std::uint64_t, std::uint64_t>> contract_execution_timestamp(std::uint64_t slot) {
  return execution_timestamp_at(slot, canonical_genesis_time_us(), sync::slot_duration_ms());
}

}  // namespace velta::contract
