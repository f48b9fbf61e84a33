#pragma once
// The base-fee market (a base fee per compute unit that follows block consumption within a
// per-block step and under a cap) and the static fee parameters reported at start-up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::tx_fabric {

struct FeeMarket {
  std::uint64_t base_fee_per_cu = 1;
  std::uint64_t last_update_slot = 0;
  std::uint64_t target_cu = 1'000'000;
  std::uint64_t elasticity_multiplier = 2;
  std::uint32_t max_change_bps = 125;
};

// Moves the base fee after a block that consumed `used` units at `slot`: at most
// max_change_bps of the fee per block (at least 1), in proportion to the distance from the
// target, never below 1 and never above `cap` (each capped value adds one to
// `cap_counter`). A target of 0 changes nothing. The caller holds the market's write lock.
void update_base_fee(FeeMarket& market, std::uint64_t used, std::uint64_t slot, std::uint64_t cap,
                     metrics::Cell& cap_counter);
// With MAX_BASE_FEE_PER_CU (read once) and the fee_rejections_total cell.
void update_base_fee(FeeMarket& market, std::uint64_t used, std::uint64_t slot);

// The process-wide market, created on first use.
runtime::RwLock<FeeMarket>& fee_market();
// Block intake's update: under the write lock, update_base_fee and then the published copy
// (the base_fee_per_cu cell).
runtime::Task<void> record_block_fee_usage(std::uint64_t used, std::uint64_t slot);

// The persisted market state: meta_cf "fee_market:state" -> 36 bytes, little-endian, field by
// field: base fee, last update slot, target, elasticity (8 bytes each), change bps (4 bytes).
inline constexpr std::string_view kFeeMarketStateKey = "fee_market:state";
inline constexpr std::size_t kFeeMarketStateSize = 36;
std::array<std::uint8_t, kFeeMarketStateSize> encode_fee_market_state(const FeeMarket& market);
// Writes the state in a batch of its own. Errors: "META_CF missing", the database's text.
Status persist_fee_market_state(storage::Store& db, const FeeMarket& market);
// After a received block: under the market's write lock (no time-out), update_base_fee,
// the published copy, then the persisted state. Errors as persist_fee_market_state.
runtime::Task<Status> record_block_fee_usage_persisted(storage::Store& db, std::uint64_t used, std::uint64_t slot);

struct StaticFeeParams {
  std::uint64_t base_signature_fee = 100;
  std::uint64_t price_per_cu = 0;
};
// FEE_BASE_SIGNATURE and PRICE_PER_CU: untrimmed unsigned decimal with an optional "+";
// unset, invalid or 0 gives the default.
StaticFeeParams static_fee_params_from_text(const std::optional<std::string>& base_signature_fee,
                                            const std::optional<std::string>& price_per_cu);
// The process-wide parameters (read once, on first use) and their start-up line.
runtime::Task<void> static_fee_params();

}  // namespace velta::tx_fabric
