#include "transaction/ingress_settings.hpp"

#include <array>
#include <string_view>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::transaction {

bool ingress_speculation_from_text(const std::optional<std::string>& value) {
  if (!value) return false;
  static constexpr std::array<std::string_view, 7> kOff = {"0", "no", "NO", "off", "OFF", "false", "FALSE"};
  std::string_view v = util::trim_white_space(*value);
  for (auto word : kOff) {
    if (v == word) return false;
  }
  return true;
}

bool ingress_speculation_enabled() {
  static const bool enabled = ingress_speculation_from_text(util::env_text("VELTA_ENABLE_INGRESS_SPECULATION"));
  return enabled;
}

std::uint64_t max_base_fee_per_cu_from_text(const std::optional<std::string>& value) {
  if (!value) return kDefaultMaxBaseFeePerCu;
  auto v = util::parse_unsigned_u64(*value);
  return v && *v != 0 ? *v : kDefaultMaxBaseFeePerCu;
}

std::uint64_t max_base_fee_per_cu() {
  static const std::uint64_t value = max_base_fee_per_cu_from_text(util::env_text("MAX_BASE_FEE_PER_CU"));
  return value;
}

std::size_t recent_tx_cache_capacity_from_text(const std::optional<std::string>& value) {
  if (!value) return kDefaultRecentTxCacheCapacity;
  auto v = util::parse_unsigned_u64(util::trim_white_space(*value));
  if (!v || *v == 0) return kDefaultRecentTxCacheCapacity;
  if (*v > kMaxRecentTxCacheCapacity) {
    VLOG_WARN("velta_blockchain::transaction",
              "VELTA_RECENT_TX_CACHE_CAP={} is above the largest cache of {} entries; using {}", *v,
              kMaxRecentTxCacheCapacity, kMaxRecentTxCacheCapacity);
    return kMaxRecentTxCacheCapacity;
  }
  return static_cast<std::size_t>(*v);
}

std::size_t recent_tx_cache_capacity() {
  static const std::size_t value = recent_tx_cache_capacity_from_text(util::env_text("VELTA_RECENT_TX_CACHE_CAP"));
  return value;
}

bool compact_block_relay_enabled() { return util::env_flag_set_trimmed("VELTA_COMPACT_BLOCK_RELAY"); }

}  // namespace velta::transaction
