#include "tx_fabric/fee_market.hpp"

#include <limits>
#include <memory>

#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "transaction/ingress_settings.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {
namespace {

constexpr std::string_view kFeeLogTarget = "velta_blockchain::fees";

std::uint64_t fee_param_from_text(const std::optional<std::string>& text, std::uint64_t fallback) {
  if (!text) return fallback;
  auto v = util::parse_unsigned_u64(*text);
  return v && *v != 0 ? *v : fallback;
}

std::string fee_signed_text(bool negative, u128 magnitude) {
  return (negative && magnitude != 0 ? "-" : "") + u128_to_string(magnitude);
}

}  // namespace

void update_base_fee(FeeMarket& m, std::uint64_t used, std::uint64_t slot, std::uint64_t cap,
                     metrics::Cell& cap_counter) {
  if (m.target_cu == 0) return;
  const std::uint64_t old = m.base_fee_per_cu;
  u128 max_delta = static_cast<u128>(old) * m.max_change_bps / 10'000;
  if (max_delta == 0) max_delta = 1;

  std::uint64_t next = old;
  u128 delta = 0;
  bool negative = false;
  if (used > m.target_cu) {
    const std::uint64_t ceiling = m.target_cu * m.elasticity_multiplier;  // wraps like the 64-bit product
    const std::uint64_t effective = std::min(used, ceiling);
    const std::uint64_t excess = effective > m.target_cu ? effective - m.target_cu : 0;
    delta = max_delta * excess / m.target_cu;
    next = util::saturating_add(old, static_cast<std::uint64_t>(delta));
  } else if (used < m.target_cu) {
    delta = max_delta * (m.target_cu - used) / m.target_cu;
    negative = true;
    next = static_cast<u128>(old) > delta ? old - static_cast<std::uint64_t>(delta) : 1;
  }
  const std::uint64_t attempted = next;
  if (next > cap) {
    cap_counter.add();
    VLOG_DEBUG(kFeeLogTarget, "🛑 Base fee growth capped at {} (attempted {}); Competitor-parity cap enforced", cap,
               attempted);
    next = cap;
  }
  if (next == old) return;
  VLOG_DEBUG(kFeeLogTarget, "📈 Base fee change: {} -> {} (delta {} consumed_cu={} cap={})", old, next,
             fee_signed_text(negative, delta), used, cap);
  m.base_fee_per_cu = next;
  m.last_update_slot = slot;
}

void update_base_fee(FeeMarket& market, std::uint64_t used, std::uint64_t slot) {
  update_base_fee(market, used, slot, transaction::max_base_fee_per_cu(), metrics::metric_cells().fee_rejections_total);
}

runtime::RwLock<FeeMarket>& fee_market() {
  static auto* market = new runtime::RwLock<FeeMarket>();
  return *market;
}

runtime::Task<void> record_block_fee_usage(std::uint64_t used, std::uint64_t slot) {
  auto guard = co_await fee_market().write();
  update_base_fee(*guard, used, slot);
  metrics::metric_cells().base_fee_per_cu.store(guard->base_fee_per_cu);
}

std::array<std::uint8_t, kFeeMarketStateSize> encode_fee_market_state(const FeeMarket& market) {
  std::array<std::uint8_t, kFeeMarketStateSize> out{};
  std::size_t at = 0;
  auto put = [&](std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[at++] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(market.base_fee_per_cu, 8);
  put(market.last_update_slot, 8);
  put(market.target_cu, 8);
  put(market.elasticity_multiplier, 8);
  put(market.max_change_bps, 4);
  return out;
}

Status persist_fee_market_state(storage::Store& db, const FeeMarket& market) {
  storage::ColumnFamily meta = db.cf(storage::META_CF);
  if (meta == nullptr) return Err(std::string("META_CF missing"));
  const auto bytes = encode_fee_market_state(market);
  storage::WriteBatch batch;
  batch.put(meta, kFeeMarketStateKey, bytes);
  return db.write(batch);
}

runtime::Task<Status> record_block_fee_usage_persisted(storage::Store& db, std::uint64_t used, std::uint64_t slot) {
  auto guard = co_await fee_market().write();
  update_base_fee(*guard, used, slot);
  metrics::metric_cells().base_fee_per_cu.store(guard->base_fee_per_cu);
  co_return persist_fee_market_state(db, *guard);
}

StaticFeeParams static_fee_params_from_text(const std::optional<std::string>& base_signature_fee,
                                            const std::optional<std::string>& price_per_cu) {
  StaticFeeParams p;
  p.base_signature_fee = fee_param_from_text(base_signature_fee, p.base_signature_fee);
  p.price_per_cu = fee_param_from_text(price_per_cu, p.price_per_cu);
  return p;
}

runtime::Task<void> static_fee_params() {
  static auto* params = new runtime::RwLock<StaticFeeParams>(
      static_fee_params_from_text(util::env_text("FEE_BASE_SIGNATURE"), util::env_text("PRICE_PER_CU")));
  StaticFeeParams p;
  {
    auto guard = co_await params->read();
    p = *guard;
  }
  VLOG_INFO(kFeeLogTarget,
            "💰 Static fee params: base_signature_fee={} price_per_cu={} (override via FEE_BASE_SIGNATURE, PRICE_PER_CU "
            "envs)",
            p.base_signature_fee, p.price_per_cu);
}

}  // namespace velta::tx_fabric
