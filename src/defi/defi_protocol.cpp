#include "defi/defi_protocol.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "runtime/blocking_pool.hpp"
#include "storage/db_writer.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"

VELTA_COMPACT_INSTANTIATE(velta::defi::LiquidityPool)
VELTA_COMPACT_INSTANTIATE(velta::defi::LendingMarket)
VELTA_COMPACT_INSTANTIATE(velta::defi::YieldFarm)

namespace velta::defi {
namespace defi_protocol_detail {

constexpr u128 kBps = 10'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::uint64_t()>& clock_cell() {
  static std::function<std::uint64_t()> clock;
  return clock;
}

std::optional<u128> checked_add(u128 a, u128 b) {
  if (a > kU128Max - b) return std::nullopt;
  return a + b;
}

std::uint64_t saturate_u64(u128 v) { return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v); }

Unexpected<std::string> overflow() { return Err(std::string(kOverflowText)); }

util::SetOnce<DefiHandle>& global_slot() {
  static util::SetOnce<DefiHandle> slot{"GLOBAL_DEFI_PROTOCOL"};
  return slot;
}

// The accumulator at `now`, or nothing when it would not fit.
std::optional<u128> accumulator_at(const YieldFarm& farm, std::uint64_t now) {
  if (farm.total_staked == 0) return farm.acc_reward_per_share;
  const std::uint64_t until = std::min(now, farm.farm_end);
  const std::uint64_t elapsed = until > farm.last_update ? until - farm.last_update : 0;
  if (elapsed == 0) return farm.acc_reward_per_share;
  const auto increase = mul_div(farm.reward_rate, static_cast<u128>(elapsed) * kRewardScale, farm.total_staked);
  if (!increase) return std::nullopt;
  return checked_add(farm.acc_reward_per_share, *increase);
}

std::optional<u128> reward_of(const FarmStake& s, u128 acc) {
  const u128 delta = acc >= s.reward_per_share_paid ? acc - s.reward_per_share_paid : 0;
  const auto earned = mul_div(delta, s.amount, kRewardScale);
  if (!earned) return std::nullopt;
  return checked_add(*earned, s.pending_rewards);
}

template <class Rec>
Result<Bytes> encode_record(const Rec& rec) {
  auto bytes = codec::compact_encode(rec);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

template <class Rec>
Result<Rec> decode_record(ByteView bytes) {
  auto rec = codec::compact_decode_strict<Rec>(bytes);
  if (!rec) return Err(rec.error().message);
  return std::move(*rec);
}

template <class Map, class Decode>
void load_prefix(Map& map, const storage::Store& store, storage::ColumnFamily cf, std::string_view prefix,
                 Decode decode) {
  auto cursor = store.cursor(cf);
  for (cursor.seek(prefix); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(prefix)) break;
    auto rec = decode(cursor.value());
    if (!rec) {
      VLOG_WARN(kDefiLogTarget, "Skipping undecodable DeFi record {}: {}", key, rec.error());
      continue;
    }
    map.insert_or_assign(std::string(key.substr(prefix.size())), std::move(*rec));
  }
}

template <class Map, class Encode>
runtime::Task<void> encode_map_into(runtime::RwLock<Map>& lock, std::vector<std::pair<std::string, Bytes>>& out,
                                    std::string_view prefix, Encode encode) {
  auto reading = lock.read();
  auto guard = co_await std::move(reading);
  for (const auto& [id, rec] : *guard) {
    auto bytes = encode(rec);
    if (bytes) out.emplace_back(std::string(prefix) + id, std::move(*bytes));
  }
}

}  // namespace defi_protocol_detail

namespace dpd = defi_protocol_detail;

std::uint64_t defi_now() {
  {
    std::lock_guard lock(dpd::clock_mutex());
    if (dpd::clock_cell()) return dpd::clock_cell()();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void set_defi_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(dpd::clock_mutex());
  dpd::clock_cell() = std::move(clock);
}

std::optional<u128> mul_div(u128 a, u128 b, u128 d) {
  if (d == 0) return std::nullopt;
  // 256-bit product (hi, lo) from 64-bit halves.
  const u128 mask = std::numeric_limits<std::uint64_t>::max();
  const u128 a0 = a & mask, a1 = a >> 64, b0 = b & mask, b1 = b >> 64;
  const u128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const u128 mid = (p00 >> 64) + (p01 & mask) + (p10 & mask);
  const u128 lo = (p00 & mask) | (mid << 64);
  const u128 hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  if (hi == 0) return lo / d;
  if (hi >= d) return std::nullopt;
  // Long division of (hi, lo) by d; the remainder stays below d.
  u128 rem = hi;
  u128 q = 0;
  for (int i = 127; i >= 0; --i) {
    const bool carry = (rem >> 127) != 0;
    rem = (rem << 1) | ((lo >> i) & 1);
    q <<= 1;
    if (carry || rem >= d) {
      rem -= d;
      q |= 1;
    }
  }
  return q;
}

u128 isqrt_product(u128 a, u128 b) {
  // The largest r with r * r <= a * b, by bisection on exact products.
  if (a == 0 || b == 0) return 0;
  u128 lo = 0;
  u128 hi = std::max(a, b);  // sqrt(a * b) <= max(a, b)
  while (lo < hi) {
    const u128 mid = lo + (hi - lo) / 2 + ((hi - lo) & 1);  // upper midpoint, no overflow
    // mid * mid <= a * b  <=>  mid <= a * b / mid
    const auto q = mul_div(a, b, mid);
    if (!q || *q >= mid) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// ---- Pools ----

LiquidityPool new_liquidity_pool(std::string pool_id, std::string token_a, std::string token_b, std::uint64_t fee_rate,
                                 std::uint64_t now) {
  LiquidityPool p;
  p.pool_id = std::move(pool_id);
  p.token_a = std::move(token_a);
  p.token_b = std::move(token_b);
  p.fee_rate = fee_rate;
  p.created_at = now;
  return p;
}

Result<u128> add_liquidity(LiquidityPool& pool, std::string provider, u128 amount_a, u128 amount_b) {
  if (amount_a == 0 || amount_b == 0) return Err("Amounts must be greater than 0");
  u128 shares = 0;
  if (pool.total_shares == 0) {
    shares = isqrt_product(amount_a, amount_b);
  } else {
    std::optional<u128> best;
    for (const auto& [amount, reserve] : {std::pair{amount_a, pool.reserve_a}, std::pair{amount_b, pool.reserve_b}}) {
      if (reserve == 0) continue;
      const auto term = mul_div(amount, pool.total_shares, reserve);
      if (!term) return dpd::overflow();
      best = best ? std::min(*best, *term) : *term;
    }
    shares = best.value_or(0);
  }
  const auto reserve_a = dpd::checked_add(pool.reserve_a, amount_a);
  const auto reserve_b = dpd::checked_add(pool.reserve_b, amount_b);
  const auto total = dpd::checked_add(pool.total_shares, shares);
  const auto it = pool.liquidity_providers.find(provider);
  const auto held = dpd::checked_add(it == pool.liquidity_providers.end() ? 0 : it->second, shares);
  if (!reserve_a || !reserve_b || !total || !held) return dpd::overflow();
  pool.reserve_a = *reserve_a;
  pool.reserve_b = *reserve_b;
  pool.total_shares = *total;
  pool.liquidity_providers[std::move(provider)] = *held;
  return shares;
}

Result<std::pair<u128, u128>> remove_liquidity(LiquidityPool& pool, std::string provider, u128 shares) {
  const auto it = pool.liquidity_providers.find(provider);
  const u128 held = it == pool.liquidity_providers.end() ? 0 : it->second;
  if (held < shares) return Err("Insufficient shares");
  u128 amount_a = 0;
  u128 amount_b = 0;
  if (pool.total_shares != 0) {
    // shares <= total_shares, so both quotients fit.
    amount_a = *mul_div(shares, pool.reserve_a, pool.total_shares);
    amount_b = *mul_div(shares, pool.reserve_b, pool.total_shares);
  }
  pool.reserve_a -= amount_a;
  pool.reserve_b -= amount_b;
  pool.total_shares = shares > pool.total_shares ? 0 : pool.total_shares - shares;
  pool.liquidity_providers[std::move(provider)] = held - shares;
  return std::pair{amount_a, amount_b};
}

Result<u128> get_amount_out(const LiquidityPool& pool, u128 amount_in, bool input_is_token_a) {
  if (amount_in == 0) return Err("Input amount must be greater than 0");
  const u128 reserve_in = input_is_token_a ? pool.reserve_a : pool.reserve_b;
  const u128 reserve_out = input_is_token_a ? pool.reserve_b : pool.reserve_a;
  if (reserve_in == 0 || reserve_out == 0) return Err("Insufficient liquidity");
  if (pool.fee_rate > dpd::kBps) return Err(std::string(kFeeRateText));
  const u128 fee = *mul_div(amount_in, pool.fee_rate, dpd::kBps);
  const u128 after_fee = amount_in - fee;
  const auto denominator = dpd::checked_add(reserve_in, after_fee);
  if (!denominator) return dpd::overflow();
  // reserve_out * after_fee / denominator < reserve_out always fits.
  const u128 out = *mul_div(reserve_out, after_fee, *denominator);
  if (out >= reserve_out) return Err("Insufficient liquidity for this trade size");
  return out;
}

Result<SwapResult> swap(LiquidityPool& pool, u128 amount_in, bool input_is_token_a, u128 min_output) {
  auto out = get_amount_out(pool, amount_in, input_is_token_a);
  if (!out) return Err(std::move(out.error()));
  if (*out < min_output) {
    return Err("Slippage exceeded: expected " + u128_to_string(min_output) + ", got " + u128_to_string(*out));
  }
  u128& reserve_in = input_is_token_a ? pool.reserve_a : pool.reserve_b;
  u128& reserve_out = input_is_token_a ? pool.reserve_b : pool.reserve_a;
  const auto new_in = dpd::checked_add(reserve_in, amount_in);
  if (!new_in) return dpd::overflow();
  const double in_before = static_cast<double>(reserve_in);
  const double out_before = static_cast<double>(reserve_out);
  const double p_before = out_before / in_before;
  const double p_after =
      (out_before - static_cast<double>(*out)) / (in_before + static_cast<double>(amount_in));
  SwapResult result;
  result.input_amount = amount_in;
  result.output_amount = *out;
  result.fee_amount = *mul_div(amount_in, pool.fee_rate, dpd::kBps);
  result.price_impact = std::fabs(p_before - p_after) / p_before * 100.0;
  reserve_in = *new_in;
  reserve_out -= *out;
  return result;
}

// ---- Lending ----

LendingMarket new_lending_market(std::string market_id, std::string asset, std::uint64_t base_rate,
                                 std::uint64_t slope1, std::uint64_t slope2, std::uint64_t optimal_utilization,
                                 std::uint64_t collateral_factor, std::uint64_t liquidation_threshold,
                                 std::uint64_t now) {
  LendingMarket m;
  m.market_id = std::move(market_id);
  m.asset = std::move(asset);
  m.base_rate = base_rate;
  m.slope1 = slope1;
  m.slope2 = slope2;
  m.optimal_utilization = optimal_utilization;
  m.collateral_factor = collateral_factor;
  m.liquidation_threshold = liquidation_threshold;
  m.last_update = now;
  return m;
}

OpResult deposit(LendingMarket& market, std::string user, u128 amount) {
  if (amount == 0) return Err("Deposit amount must be greater than 0");
  const auto total = dpd::checked_add(market.total_deposits, amount);
  const auto it = market.user_deposits.find(user);
  const auto held = dpd::checked_add(it == market.user_deposits.end() ? 0 : it->second, amount);
  if (!total || !held) return dpd::overflow();
  market.total_deposits = *total;
  market.user_deposits[std::move(user)] = *held;
  return {};
}

OpResult withdraw(LendingMarket& market, std::string user, u128 amount) {
  const auto it = market.user_deposits.find(user);
  const u128 balance = it == market.user_deposits.end() ? 0 : it->second;
  if (balance < amount) return Err("Insufficient balance");
  if (saturating_sub(market.total_deposits, market.total_borrows) < amount) return Err("Insufficient liquidity");
  market.total_deposits -= amount;
  market.user_deposits[std::move(user)] = balance - amount;
  return {};
}

OpResult borrow(LendingMarket& market, std::string user, u128 amount, u128 collateral_value, std::uint64_t now) {
  if (amount == 0) return Err("Borrow amount must be greater than 0");
  // A limit beyond 128 bits exceeds every debt.
  const u128 limit = mul_div(collateral_value, market.collateral_factor, dpd::kBps).value_or(kU128Max);
  const auto it = market.user_borrows.find(user);
  const auto debt = dpd::checked_add(it == market.user_borrows.end() ? 0 : it->second.amount, amount);
  if (!debt) return dpd::overflow();
  if (limit < *debt) return Err("Insufficient collateral");
  if (saturating_sub(market.total_deposits, market.total_borrows) < amount) return Err("Insufficient liquidity");
  const auto total = dpd::checked_add(market.total_borrows, amount);
  if (!total) return dpd::overflow();
  market.total_borrows = *total;
  market.user_borrows[std::move(user)] = BorrowPosition{*debt, kInterestIndex, now};
  return {};
}

Result<u128> repay(LendingMarket& market, const std::string& user, u128 amount) {
  const auto it = market.user_borrows.find(user);
  if (it == market.user_borrows.end()) return Err("No outstanding borrow");
  const u128 repaid = std::min(amount, it->second.amount);
  market.total_borrows = saturating_sub(market.total_borrows, repaid);
  if (amount < it->second.amount) {
    it->second.amount -= repaid;
  } else {
    market.user_borrows.erase(it);
  }
  return repaid;
}

std::uint64_t utilization_rate_bps(const LendingMarket& market) {
  if (market.total_deposits == 0) return 0;
  return dpd::saturate_u64(mul_div(market.total_borrows, dpd::kBps, market.total_deposits).value_or(kU128Max));
}

std::uint64_t borrow_rate_bps(const LendingMarket& market) {
  const std::uint64_t u = utilization_rate_bps(market);
  const std::uint64_t opt = market.optimal_utilization;
  if (u <= opt) {
    const std::uint64_t term =
        opt == 0 ? 0 : dpd::saturate_u64(static_cast<u128>(u) * market.slope1 / opt);
    return saturating_add(market.base_rate, term);
  }
  const std::uint64_t term =
      opt >= 10'000 ? 0 : dpd::saturate_u64(static_cast<u128>(u - opt) * market.slope2 / (10'000 - opt));
  return saturating_add(saturating_add(market.base_rate, market.slope1), term);
}

std::uint64_t supply_rate_bps(const LendingMarket& market) {
  if (market.total_deposits == 0) return 0;
  const u128 product = static_cast<u128>(utilization_rate_bps(market)) * borrow_rate_bps(market);
  return dpd::saturate_u64(mul_div(product, 9'000, 100'000'000).value_or(kU128Max));
}

// ---- Farms ----

YieldFarm new_yield_farm(std::string farm_id, std::string staking_token, std::string reward_token, u128 reward_rate,
                         std::uint64_t farm_duration, std::uint64_t now) {
  YieldFarm f;
  f.farm_id = std::move(farm_id);
  f.staking_token = std::move(staking_token);
  f.reward_token = std::move(reward_token);
  f.reward_rate = reward_rate;
  f.farm_duration = farm_duration;
  f.farm_start = now;
  f.last_update = now;
  f.farm_end = saturating_add(now, farm_duration);
  return f;
}

OpResult update_rewards(YieldFarm& farm, std::uint64_t now) {
  const auto acc = dpd::accumulator_at(farm, now);
  if (!acc) return dpd::overflow();
  farm.acc_reward_per_share = *acc;
  farm.last_update = now;
  return {};
}

std::optional<u128> claimable_reward(const YieldFarm& farm, const std::string& user, std::uint64_t now) {
  const auto it = farm.user_stakes.find(user);
  if (it == farm.user_stakes.end()) return u128{0};
  const auto acc = dpd::accumulator_at(farm, now);
  if (!acc) return std::nullopt;
  return dpd::reward_of(it->second, *acc);
}

OpResult stake(YieldFarm& farm, std::string user, u128 amount, std::uint64_t now) {
  if (amount == 0) return Err("Stake amount must be greater than 0");
  if (now >= farm.farm_end) return Err("Farm has ended");
  const auto acc = dpd::accumulator_at(farm, now);
  if (!acc) return dpd::overflow();
  const auto it = farm.user_stakes.find(user);
  FarmStake position = it == farm.user_stakes.end() ? FarmStake{} : it->second;
  const auto pending = dpd::reward_of(position, *acc);
  const auto held = dpd::checked_add(position.amount, amount);
  const auto total = dpd::checked_add(farm.total_staked, amount);
  if (!pending || !held || !total) return dpd::overflow();
  farm.acc_reward_per_share = *acc;
  farm.last_update = now;
  farm.total_staked = *total;
  farm.user_stakes[std::move(user)] = FarmStake{*held, *acc, *pending, now};
  return {};
}

OpResult unstake(YieldFarm& farm, const std::string& user, u128 amount, std::uint64_t now) {
  const auto it = farm.user_stakes.find(user);
  if (it == farm.user_stakes.end()) return Err("No stake found");
  if (it->second.amount < amount) return Err("Insufficient staked amount");
  const auto acc = dpd::accumulator_at(farm, now);
  if (!acc) return dpd::overflow();
  const auto pending = dpd::reward_of(it->second, *acc);
  if (!pending) return dpd::overflow();
  farm.acc_reward_per_share = *acc;
  farm.last_update = now;
  farm.total_staked -= amount;
  if (amount < it->second.amount) {
    it->second.amount -= amount;
    it->second.reward_per_share_paid = *acc;
    it->second.pending_rewards = *pending;
  } else {
    farm.user_stakes.erase(it);
  }
  return {};
}

Result<u128> claim(YieldFarm& farm, const std::string& user, std::uint64_t now) {
  const auto acc = dpd::accumulator_at(farm, now);
  if (!acc) return dpd::overflow();
  const auto it = farm.user_stakes.find(user);
  std::optional<u128> reward = u128{0};
  if (it != farm.user_stakes.end()) reward = dpd::reward_of(it->second, *acc);
  if (!reward) return dpd::overflow();
  farm.acc_reward_per_share = *acc;
  farm.last_update = now;
  if (*reward == 0) return Err("No rewards to claim");
  it->second.reward_per_share_paid = *acc;
  it->second.pending_rewards = 0;
  return *reward;
}

// ---- Stored form ----

std::string pool_key(std::string_view id) { return std::string(kPoolPrefix) + std::string(id); }
std::string market_key(std::string_view id) { return std::string(kMarketPrefix) + std::string(id); }
std::string farm_key(std::string_view id) { return std::string(kFarmPrefix) + std::string(id); }

Result<Bytes> encode_pool(const LiquidityPool& pool) { return dpd::encode_record(pool); }
Result<Bytes> encode_market(const LendingMarket& market) { return dpd::encode_record(market); }
Result<Bytes> encode_farm(const YieldFarm& farm) { return dpd::encode_record(farm); }
Result<LiquidityPool> decode_pool(ByteView bytes) { return dpd::decode_record<LiquidityPool>(bytes); }
Result<LendingMarket> decode_market(ByteView bytes) { return dpd::decode_record<LendingMarket>(bytes); }
Result<YieldFarm> decode_farm(ByteView bytes) { return dpd::decode_record<YieldFarm>(bytes); }

// ---- The state ----

void restore_defi_records(DefiProtocol& protocol, const storage::Store& store) {
  const storage::ColumnFamily cf = store.cf("indexes");
  if (cf == nullptr) return;
  // Start-up only: nothing else holds the locks yet.
  if (auto pools = protocol.pools->try_write()) dpd::load_prefix(**pools, store, cf, kPoolPrefix, decode_pool);
  if (auto markets = protocol.markets->try_write()) {
    dpd::load_prefix(**markets, store, cf, kMarketPrefix, decode_market);
  }
  if (auto farms = protocol.farms->try_write()) dpd::load_prefix(**farms, store, cf, kFarmPrefix, decode_farm);
}

runtime::Task<DefiHandle> init_defi_protocol(std::shared_ptr<storage::Store> store, DefiBatchWriter writer) {
  auto protocol = std::make_shared<DefiProtocol>();
  protocol->store = store;
  protocol->writer = std::move(writer);
  if (store) {
    auto loading = [protocol, store] { restore_defi_records(*protocol, *store); };
    co_await runtime::run_blocking(std::move(loading));
  }
  dpd::global_slot().set(protocol);
  VLOG_INFO(kDefiLogTarget, "DeFi protocol initialized");
  co_return protocol;
}

DefiHandle defi_protocol_global() {
  const DefiHandle* slot = dpd::global_slot().get();
  return slot ? *slot : nullptr;
}

runtime::Task<void> persist_defi_state(DefiHandle protocol) {
  if (!protocol || !protocol->store) co_return;
  const storage::ColumnFamily cf = protocol->store->cf("indexes");
  if (cf == nullptr) co_return;
  std::vector<std::pair<std::string, Bytes>> records;
  co_await dpd::encode_map_into(*protocol->pools, records, kPoolPrefix, encode_pool);
  co_await dpd::encode_map_into(*protocol->markets, records, kMarketPrefix, encode_market);
  co_await dpd::encode_map_into(*protocol->farms, records, kFarmPrefix, encode_farm);
  auto writing = [store = protocol->store, cf, records = std::move(records)]() -> Status {
    storage::WriteBatch batch;
    for (const auto& [key, value] : records) batch.put(cf, key, value);
    return store->write(batch);
  };
  const Status written = co_await runtime::run_blocking(std::move(writing));
  if (!written) {
    VLOG_ERROR(kDefiLogTarget, "DeFi persist error: {}", written.error());
  } else {
    VLOG_DEBUG(kDefiLogTarget, "DeFi state persisted to DB");
  }
}

runtime::Task<void> write_defi_record(const DefiProtocol& protocol, std::string key, Result<Bytes> value) {
  if (!protocol.store || !protocol.writer) co_return;
  if (!value) {
    VLOG_WARN(kDefiLogTarget, "DeFi record {} not stored: {}", key, value.error());
    co_return;
  }
  const storage::ColumnFamily cf = protocol.store->cf("indexes");
  if (cf == nullptr) co_return;
  storage::WriteBatch batch;
  batch.put(cf, key, *value);
  auto writing = protocol.writer(std::move(batch));
  const Status written = co_await std::move(writing);
  if (!written) VLOG_WARN(kDefiLogTarget, "DeFi record {} not stored: {}", key, written.error());
}

DefiBatchWriter node_defi_batch_writer() {
  return [](storage::WriteBatch batch) -> runtime::Task<Status> {
    const storage::DbWriterSender* sender = storage::DB_WRITER.get();
    if (!sender) co_return Err("database writer not running");
    auto [ack, reply] = storage::make_write_ack();
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
    auto sending = sender->send_async(command);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err("database writer closed");
    auto waiting = reply.wait_async();
    const storage::AckOutcome outcome = co_await std::move(waiting);
    if (!outcome.ok()) co_return Err(outcome.error);
    co_return Status{};
  };
}

}  // namespace velta::defi
