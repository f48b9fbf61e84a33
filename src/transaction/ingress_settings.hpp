#pragma once
// Settings of transaction ingress read from the environment. The *_from_text parsers take
// the variable's value (nullopt when unset) and are what the once-read settings apply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velta::transaction {

inline constexpr std::uint64_t kDefaultMaxBaseFeePerCu = 5'000;
inline constexpr std::size_t kDefaultRecentTxCacheCapacity = 65'536;
// The cache's map is sized for its capacity up front; larger requests are cut to this.
inline constexpr std::size_t kMaxRecentTxCacheCapacity = 1'048'576;

// VELTA_ENABLE_INGRESS_SPECULATION: unset is off; set is on unless the trimmed value is
// "0", "no", "NO", "off", "OFF", "false" or "FALSE". Read once.
bool ingress_speculation_from_text(const std::optional<std::string>& value);
bool ingress_speculation_enabled();

// MAX_BASE_FEE_PER_CU: untrimmed unsigned decimal with an optional "+"; 0, empty or not a
// number gives 5,000. Read once.
std::uint64_t max_base_fee_per_cu_from_text(const std::optional<std::string>& value);
std::uint64_t max_base_fee_per_cu();

// VELTA_RECENT_TX_CACHE_CAP: trimmed unsigned decimal with an optional "+"; 0, empty or
// not a number gives 65,536; above 1,048,576 gives 1,048,576 with a warning. Read once.
std::size_t recent_tx_cache_capacity_from_text(const std::optional<std::string>& value);
std::size_t recent_tx_cache_capacity();

// VELTA_COMPACT_BLOCK_RELAY, read at each call: the trimmed value is exactly "1", "on",
// "ON", "yes", "YES", "true" or "TRUE".
bool compact_block_relay_enabled();

}  // namespace velta::transaction
