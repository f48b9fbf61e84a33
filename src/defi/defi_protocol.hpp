#pragma once
// The DeFi suite of the node: constant-product pools, lending markets and yield farms kept as
// bookkeeping records (no coin moves on the chain), three maps behind fair asynchronous
// read/write locks, stored in `indexes` of the main database under "defi_pool:",
// "defi_mkt:" and "defi_farm:" + id in the compact form of the records' fields.
//
// Operations are synchronous functions on one record; every check comes before the first
// change, so a refused operation leaves the record as it was. Products and quotients go
// through a 256-bit intermediate; a value that would not fit its field refuses the operation
// with kOverflowText.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/compact.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::storage {
class Database;
class Store;
class WriteBatch;
}  // namespace velta::storage

namespace velta::defi {

inline constexpr std::string_view kDefiLogTarget = "velta_blockchain::defi_protocol";
inline constexpr std::string_view kOverflowText = "Amount out of range";
inline constexpr std::string_view kFeeRateText = "Fee rate above 10000 basis points";
inline constexpr std::string_view kPoolPrefix = "defi_pool:";
inline constexpr std::string_view kMarketPrefix = "defi_mkt:";
inline constexpr std::string_view kFarmPrefix = "defi_farm:";
// Most records of each kind; creation beyond is refused.
inline constexpr std::size_t kMaxRecordsPerKind = 10'000;
inline constexpr u128 kRewardScale = static_cast<u128>(1'000'000'000'000'000'000ULL);
inline constexpr u128 kInterestIndex = 1'000'000;

// Wall-clock Unix seconds (0 before 1970); a test may replace the clock (empty: the system's).
std::uint64_t defi_now();
void set_defi_clock(std::function<std::uint64_t()> clock);

// floor(a * b / d) over a 256-bit product; nothing when d is 0 or the quotient passes 2^128-1.
std::optional<u128> mul_div(u128 a, u128 b, u128 d);
// floor(sqrt(a * b)) of the exact product.
u128 isqrt_product(u128 a, u128 b);

struct LiquidityPool {
  std::string pool_id;
  std::string token_a;
  std::string token_b;
  u128 reserve_a = 0;
  u128 reserve_b = 0;
  u128 total_shares = 0;
  std::uint64_t fee_rate = 0;
  std::map<std::string, u128> liquidity_providers;
  std::uint64_t created_at = 0;
};
template <class V, codec::RecordOf<LiquidityPool> T>
void compact_fields(V& v, T& p) {
  v(p.pool_id, p.token_a, p.token_b, p.reserve_a, p.reserve_b, p.total_shares, p.fee_rate, p.liquidity_providers,
    p.created_at);
}

struct SwapResult {
  u128 input_amount = 0;
  u128 output_amount = 0;
  u128 fee_amount = 0;
  double price_impact = 0;
};

struct BorrowPosition {
  u128 amount = 0;
  u128 interest_index = 0;
  std::uint64_t timestamp = 0;
};
template <class V, codec::RecordOf<BorrowPosition> T>
void compact_fields(V& v, T& p) {
  v(p.amount, p.interest_index, p.timestamp);
}

struct LendingMarket {
  std::string market_id;
  std::string asset;
  u128 total_deposits = 0;
  u128 total_borrows = 0;
  std::uint64_t base_rate = 0;
  std::uint64_t slope1 = 0;
  std::uint64_t slope2 = 0;
  std::uint64_t optimal_utilization = 0;
  std::uint64_t collateral_factor = 0;
  std::uint64_t liquidation_threshold = 0;
  std::map<std::string, u128> user_deposits;
  std::map<std::string, BorrowPosition> user_borrows;
  std::uint64_t last_update = 0;
};
template <class V, codec::RecordOf<LendingMarket> T>
void compact_fields(V& v, T& m) {
  v(m.market_id, m.asset, m.total_deposits, m.total_borrows, m.base_rate, m.slope1, m.slope2, m.optimal_utilization,
    m.collateral_factor, m.liquidation_threshold, m.user_deposits, m.user_borrows, m.last_update);
}

struct FarmStake {
  u128 amount = 0;
  u128 reward_per_share_paid = 0;
  u128 pending_rewards = 0;
  std::uint64_t staked_at = 0;
};
template <class V, codec::RecordOf<FarmStake> T>
void compact_fields(V& v, T& s) {
  v(s.amount, s.reward_per_share_paid, s.pending_rewards, s.staked_at);
}

struct YieldFarm {
  std::string farm_id;
  std::string staking_token;
  std::string reward_token;
  u128 reward_rate = 0;
  u128 total_staked = 0;
  std::uint64_t last_update = 0;
  u128 acc_reward_per_share = 0;
  std::map<std::string, FarmStake> user_stakes;
  std::uint64_t farm_duration = 0;
  std::uint64_t farm_start = 0;
  std::uint64_t farm_end = 0;
};
template <class V, codec::RecordOf<YieldFarm> T>
void compact_fields(V& v, T& f) {
  v(f.farm_id, f.staking_token, f.reward_token, f.reward_rate, f.total_staked, f.last_update, f.acc_reward_per_share,
    f.user_stakes, f.farm_duration, f.farm_start, f.farm_end);
}

using OpResult = Status;

// ---- Pools ----
LiquidityPool new_liquidity_pool(std::string pool_id, std::string token_a, std::string token_b, std::uint64_t fee_rate,
                                 std::uint64_t now);
Result<u128> add_liquidity(LiquidityPool& pool, std::string provider, u128 amount_a, u128 amount_b);
Result<std::pair<u128, u128>> remove_liquidity(LiquidityPool& pool, std::string provider, u128 shares);
Result<u128> get_amount_out(const LiquidityPool& pool, u128 amount_in, bool input_is_token_a);
Result<SwapResult> swap(LiquidityPool& pool, u128 amount_in, bool input_is_token_a, u128 min_output);

// ---- Lending ----
LendingMarket new_lending_market(std::string market_id, std::string asset, std::uint64_t base_rate,
                                 std::uint64_t slope1, std::uint64_t slope2, std::uint64_t optimal_utilization,
                                 std::uint64_t collateral_factor, std::uint64_t liquidation_threshold,
                                 std::uint64_t now);
OpResult deposit(LendingMarket& market, std::string user, u128 amount);
OpResult withdraw(LendingMarket& market, std::string user, u128 amount);
OpResult borrow(LendingMarket& market, std::string user, u128 amount, u128 collateral_value, std::uint64_t now);
Result<u128> repay(LendingMarket& market, const std::string& user, u128 amount);
std::uint64_t utilization_rate_bps(const LendingMarket& market);
std::uint64_t borrow_rate_bps(const LendingMarket& market);
std::uint64_t supply_rate_bps(const LendingMarket& market);

// ---- Farms ----
YieldFarm new_yield_farm(std::string farm_id, std::string staking_token, std::string reward_token, u128 reward_rate,
                         std::uint64_t farm_duration, std::uint64_t now);
// Brings the accumulator up to `now`; refused (nothing changed) when it would overflow.
OpResult update_rewards(YieldFarm& farm, std::uint64_t now);
// What `user` may claim at `now` (0 without a position); nothing on overflow.
std::optional<u128> claimable_reward(const YieldFarm& farm, const std::string& user, std::uint64_t now);
OpResult stake(YieldFarm& farm, std::string user, u128 amount, std::uint64_t now);
OpResult unstake(YieldFarm& farm, const std::string& user, u128 amount, std::uint64_t now);
// A refusal for lack of reward keeps the accrual of step one.
Result<u128> claim(YieldFarm& farm, const std::string& user, std::uint64_t now);

// ---- Stored form ----
std::string pool_key(std::string_view id);
std::string market_key(std::string_view id);
std::string farm_key(std::string_view id);
Result<Bytes> encode_pool(const LiquidityPool& pool);
Result<Bytes> encode_market(const LendingMarket& market);
Result<Bytes> encode_farm(const YieldFarm& farm);
Result<LiquidityPool> decode_pool(ByteView bytes);
Result<LendingMarket> decode_market(ByteView bytes);
Result<YieldFarm> decode_farm(ByteView bytes);

// ---- The state ----
using PoolMap = std::map<std::string, LiquidityPool>;
using MarketMap = std::map<std::string, LendingMarket>;
using FarmMap = std::map<std::string, YieldFarm>;

// Writes one batch of records; the route awaits it before replying. Empty: nothing written.
using DefiBatchWriter = std::function<runtime::Task<Status>(storage::WriteBatch batch)>;

struct DefiProtocol {
  std::shared_ptr<runtime::RwLock<PoolMap>> pools = std::make_shared<runtime::RwLock<PoolMap>>();
  std::shared_ptr<runtime::RwLock<MarketMap>> markets = std::make_shared<runtime::RwLock<MarketMap>>();
  std::shared_ptr<runtime::RwLock<FarmMap>> farms = std::make_shared<runtime::RwLock<FarmMap>>();
  // The store the records are read from and written to (null: memory only).
  std::shared_ptr<storage::Store> store;
  DefiBatchWriter writer;
};
using DefiHandle = std::shared_ptr<DefiProtocol>;

// A new instance over `store` (may be null) with the records of the three prefixes loaded
// (an undecodable record logged and skipped); registered process-wide when it is the first.
// Logs "DeFi protocol initialized".
runtime::Task<DefiHandle> init_defi_protocol(std::shared_ptr<storage::Store> store, DefiBatchWriter writer = {});
DefiHandle defi_protocol_global();

// Reads the records of the three prefixes of `indexes` into `protocol` (blocking).
void restore_defi_records(DefiProtocol& protocol, const storage::Store& store);

// Every record into one batch for `indexes` (each map's read lock held only while encoding),
// written on the blocking pool. Nothing without a store or without `indexes`.
runtime::Task<void> persist_defi_state(DefiHandle protocol);

// One record's batch written through the protocol's writer; a failure is logged.
runtime::Task<void> write_defi_record(const DefiProtocol& protocol, std::string key, Result<Bytes> value);

// The write-through of the node: batches go to the write actor and are awaited.
DefiBatchWriter node_defi_batch_writer();

}  // namespace velta::defi

VELTA_COMPACT_EXTERN(velta::defi::LiquidityPool)
VELTA_COMPACT_EXTERN(velta::defi::LendingMarket)
VELTA_COMPACT_EXTERN(velta::defi::YieldFarm)
