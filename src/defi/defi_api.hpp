#pragma once
// The 22 DeFi routes under /defi/ over one DefiProtocol, and the JSON forms they write.
// Write routes take the write lock of the one map they change, run the operation, release
// the lock and reply once the changed record's batch is acknowledged by the writer.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "defi/defi_protocol.hpp"
#include "http/routes.hpp"

namespace velta::defi {

// The record forms: every key in ascending byte order, 128-bit values with all digits.
nlohmann::json liquidity_pool_json(const LiquidityPool& pool);
nlohmann::json lending_market_json(const LendingMarket& market);
nlohmann::json market_summary_json(const LendingMarket& market);
nlohmann::json farm_summary_json(const YieldFarm& farm);
nlohmann::json swap_result_json(const SwapResult& result);

// /defi/stats in its fixed order and /defi/tvl with sorted keys; sums exact at any size.
std::string defi_stats_text(const PoolMap& pools, const MarketMap& markets, const FarmMap& farms);
std::string defi_tvl_text(const PoolMap& pools, const MarketMap& markets, const FarmMap& farms);

// Adds the handlers of the 22 route keys ("GET /defi/pools/{id}", ...).
void add_defi_route_handlers(std::map<std::string, http::Handler>& handlers, DefiHandle protocol);

}  // namespace velta::defi
