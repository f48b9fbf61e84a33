#include "defi/defi_api.hpp"

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace velta::defi {
namespace defi_api_detail {

using velta::json::JStatus;
using velta::json::Presence;
using velta::json::Reader;

// Every request body of the suite in one shape: texts, 128-bit amounts, 64-bit figures, a flag.
struct DefiBody {
  std::string s[3];
  u128 n[2] = {0, 0};
  std::uint64_t w[6] = {0, 0, 0, 0, 0, 0};
  bool flag = false;
};

template <int I>
JStatus text_at(Reader& r, DefiBody& b) {
  return velta::json::assign(b.s[I], velta::json::read_text(r));
}
template <int I>
JStatus amount_at(Reader& r, DefiBody& b) {
  return velta::json::assign(b.n[I], r.read_u128());
}
template <int I>
JStatus figure_at(Reader& r, DefiBody& b) {
  return velta::json::assign(b.w[I], velta::json::read_u64(r));
}
JStatus flag_of(Reader& r, DefiBody& b) { return velta::json::assign(b.flag, velta::json::read_bool(r)); }

using F = velta::json::Field<DefiBody>;
constexpr auto R = Presence::Required;
template <std::size_t N>
using Table = velta::json::RecordTable<DefiBody, N>;

const Table<4> kCreatePool{"CreatePoolRequest",
                           {{F{"pool_id", R, text_at<0>, nullptr}, F{"token_a", R, text_at<1>, nullptr},
                             F{"token_b", R, text_at<2>, nullptr}, F{"fee_rate", R, figure_at<0>, nullptr}}}};
const Table<5> kSwap{"SwapRequest",
                     {{F{"pool_id", R, text_at<0>, nullptr}, F{"trader", R, text_at<1>, nullptr},
                       F{"input_is_token_a", R, flag_of, nullptr}, F{"input_amount", R, amount_at<0>, nullptr},
                       F{"min_output", R, amount_at<1>, nullptr}}}};
const Table<4> kAddLiquidity{"AddLiquidityRequest",
                             {{F{"pool_id", R, text_at<0>, nullptr}, F{"provider", R, text_at<1>, nullptr},
                               F{"amount_a", R, amount_at<0>, nullptr}, F{"amount_b", R, amount_at<1>, nullptr}}}};
const Table<3> kRemoveLiquidity{"RemoveLiquidityRequest",
                                {{F{"pool_id", R, text_at<0>, nullptr}, F{"provider", R, text_at<1>, nullptr},
                                  F{"shares", R, amount_at<0>, nullptr}}}};
const Table<8> kCreateMarket{
    "CreateMarketRequest",
    {{F{"market_id", R, text_at<0>, nullptr}, F{"asset", R, text_at<1>, nullptr},
      F{"base_rate", R, figure_at<0>, nullptr}, F{"slope1", R, figure_at<1>, nullptr},
      F{"slope2", R, figure_at<2>, nullptr}, F{"optimal_utilization", R, figure_at<3>, nullptr},
      F{"collateral_factor", R, figure_at<4>, nullptr}, F{"liquidation_threshold", R, figure_at<5>, nullptr}}}};
Table<3> user_amount_table(std::string_view name, std::string_view id_key) {
  return {name, {{F{id_key, R, text_at<0>, nullptr}, F{"user", R, text_at<1>, nullptr},
                  F{"amount", R, amount_at<0>, nullptr}}}};
}
const Table<3> kDeposit = user_amount_table("DepositRequest", "market_id");
const Table<3> kRepay = user_amount_table("RepayRequest", "market_id");
const Table<3> kWithdraw = user_amount_table("WithdrawRequest", "market_id");
const Table<3> kStake = user_amount_table("StakeRequest", "farm_id");
const Table<3> kUnstake = user_amount_table("UnstakeRequest", "farm_id");
const Table<4> kBorrow{"BorrowRequest",
                       {{F{"market_id", R, text_at<0>, nullptr}, F{"user", R, text_at<1>, nullptr},
                         F{"amount", R, amount_at<0>, nullptr}, F{"collateral_value", R, amount_at<1>, nullptr}}}};
const Table<2> kClaim{"ClaimRequest", {{F{"farm_id", R, text_at<0>, nullptr}, F{"user", R, text_at<1>, nullptr}}}};
const Table<5> kCreateFarm{"CreateFarmRequest",
                           {{F{"farm_id", R, text_at<0>, nullptr}, F{"staking_token", R, text_at<1>, nullptr},
                             F{"reward_token", R, text_at<2>, nullptr}, F{"reward_rate", R, amount_at<0>, nullptr},
                             F{"farm_duration", R, figure_at<0>, nullptr}}}};

template <std::size_t N>
velta::json::JResult<DefiBody> read_body(const std::string& body, const Table<N>& table) {
  return velta::json::read_whole_text(body, [&table](Reader& r) { return velta::json::read_record(r, table); });
}

http::Response body_refusal(const velta::json::Error& error) {
  return http::standard_rejection_reply(
      http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + error.to_string(), {}});
}
http::Response error_reply(const std::string& text, std::uint16_t status) {
  return api::json_reply(nlohmann::json{{"error", text}}, status);
}
constexpr std::string_view kLimitText = "DeFi record limit reached";

nlohmann::json amount(u128 v) { return api::u128_reply_value(v); }

// A write route's outcome: the reply, and the changed record to store before it is sent.
struct Outcome {
  http::Response reply;
  std::string key;
  std::optional<Result<Bytes>> stored;
};

Outcome refused(const std::string& text, std::uint16_t status = 400) { return {error_reply(text, status), {}, {}}; }

template <class Map, class Op>
runtime::Task<http::Response> run_write(DefiHandle protocol, std::shared_ptr<runtime::RwLock<Map>> lock, Op op) {
  Outcome out;
  {
    auto locking = lock->write();
    auto guard = co_await std::move(locking);
    out = op(*guard);
  }
  if (out.stored) {
    auto writing = write_defi_record(*protocol, std::move(out.key), std::move(*out.stored));
    co_await std::move(writing);
  }
  co_return std::move(out.reply);
}

template <class Map, class Fn>
runtime::Task<http::Response> run_read(std::shared_ptr<runtime::RwLock<Map>> lock, Fn fn) {
  auto reading = lock->read();
  auto guard = co_await std::move(reading);
  co_return fn(*guard);
}

// Adds the decimal text `b` to the decimal text `sum`.
void add_decimal_text(std::string& sum, std::string_view b) {
  std::string out;
  int carry = 0;
  auto i = static_cast<std::ptrdiff_t>(sum.size()) - 1;
  auto j = static_cast<std::ptrdiff_t>(b.size()) - 1;
  while (i >= 0 || j >= 0 || carry) {
    int d = carry;
    if (i >= 0) d += sum[static_cast<std::size_t>(i--)] - '0';
    if (j >= 0) d += b[static_cast<std::size_t>(j--)] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  sum.assign(out.rbegin(), out.rend());
}
void add_decimal(std::string& sum, u128 a) { add_decimal_text(sum, u128_to_string(a)); }

// Exact sums as decimal texts, whatever their size.
struct Totals {
  std::string pools = "0", markets = "0", farms = "0", total = "0";
};
Totals totals_of(const PoolMap& pools, const MarketMap& markets, const FarmMap& farms) {
  Totals t;
  for (const auto& [id, p] : pools) {
    add_decimal(t.pools, p.reserve_a);
    add_decimal(t.pools, p.reserve_b);
  }
  for (const auto& [id, m] : markets) add_decimal(t.markets, m.total_deposits);
  for (const auto& [id, f] : farms) add_decimal(t.farms, f.total_staked);
  t.total = t.pools;
  add_decimal_text(t.total, t.markets);
  add_decimal_text(t.total, t.farms);
  return t;
}

bool parse_quote_amount(std::string_view text, u128& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const u128 digit = static_cast<u128>(c - '0');
    if (v > (kU128Max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

http::Response invalid_query() {
  return http::standard_rejection_reply(http::Rejection{http::RejectionKind::bad_request, "Invalid query string", {}});
}

runtime::Task<http::Response> quote_route(DefiHandle protocol, std::string query) {
  std::optional<std::string> pool_id;
  std::optional<std::string> amount_text;
  std::optional<bool> token_a;
  for (auto& [key, value] : api::decode_form_pairs(query)) {
    if (key == "pool_id") {
      if (pool_id) co_return invalid_query();
      pool_id = std::move(value);
    } else if (key == "input_amount") {
      if (amount_text) co_return invalid_query();
      amount_text = std::move(value);
    } else if (key == "input_is_token_a") {
      if (token_a || (value != "true" && value != "false")) co_return invalid_query();
      token_a = value == "true";
    }
  }
  if (!pool_id) co_return error_reply("pool_id required", 400);
  u128 input = 0;
  if (amount_text && !parse_quote_amount(*amount_text, input)) input = 0;
  const bool a_in = token_a.value_or(true);
  auto reading = protocol->pools->read();
  auto guard = co_await std::move(reading);
  const auto it = guard->find(*pool_id);
  if (it == guard->end()) co_return error_reply("Pool not found", 404);
  const auto out = get_amount_out(it->second, input, a_in);
  if (!out) co_return error_reply(out.error(), 400);
  const LiquidityPool& p = it->second;
  const double price = a_in ? static_cast<double>(p.reserve_b) / static_cast<double>(p.reserve_a)
                            : static_cast<double>(p.reserve_a) / static_cast<double>(p.reserve_b);
  co_return api::json_reply(nlohmann::json{{"fee_rate_bps", p.fee_rate},
                                           {"input_amount", amount(input)},
                                           {"output_amount", amount(*out)},
                                           {"price", price}});
}

using Handlers = std::map<std::string, http::Handler>;

template <class Map, class Op>
void add_write(Handlers& h, const std::string& key, DefiHandle protocol,
               std::shared_ptr<runtime::RwLock<Map>> DefiProtocol::*lock, Op op) {
  h[key] = [protocol, lock, op](const http::Request& req, const http::PathParams&) -> runtime::Task<http::Response> {
    auto body = op.read(req.body);
    if (!body) return api::ready_response(body_refusal(body.error()));
    auto apply = [op, b = std::move(*body)](Map& map) { return op.apply(map, b); };
    return run_write(protocol, (*protocol).*lock, std::move(apply));
  };
}

// A write operation: the body table and the change on the map.
template <std::size_t N, class Apply>
struct WriteOp {
  const Table<N>* table;
  Apply apply;
  velta::json::JResult<DefiBody> read(const std::string& body) const { return read_body(body, *table); }
};
template <std::size_t N, class Apply>
WriteOp<N, Apply> write_op(const Table<N>& table, Apply apply) {
  return {&table, std::move(apply)};
}

}  // namespace defi_api_detail

namespace dad = defi_api_detail;

nlohmann::json liquidity_pool_json(const LiquidityPool& pool) {
  nlohmann::json providers = nlohmann::json::object();
  for (const auto& [who, shares] : pool.liquidity_providers) providers[who] = dad::amount(shares);
  return nlohmann::json{{"created_at", pool.created_at},      {"fee_rate", pool.fee_rate},
                        {"liquidity_providers", providers},   {"pool_id", pool.pool_id},
                        {"reserve_a", dad::amount(pool.reserve_a)}, {"reserve_b", dad::amount(pool.reserve_b)},
                        {"token_a", pool.token_a},            {"token_b", pool.token_b},
                        {"total_shares", dad::amount(pool.total_shares)}};
}

nlohmann::json lending_market_json(const LendingMarket& m) {
  nlohmann::json deposits = nlohmann::json::object();
  for (const auto& [who, v] : m.user_deposits) deposits[who] = dad::amount(v);
  nlohmann::json borrows = nlohmann::json::object();
  for (const auto& [who, b] : m.user_borrows) {
    borrows[who] = nlohmann::json{
        {"amount", dad::amount(b.amount)}, {"interest_index", dad::amount(b.interest_index)}, {"timestamp", b.timestamp}};
  }
  return nlohmann::json{{"asset", m.asset},
                        {"base_rate", m.base_rate},
                        {"collateral_factor", m.collateral_factor},
                        {"last_update", m.last_update},
                        {"liquidation_threshold", m.liquidation_threshold},
                        {"market_id", m.market_id},
                        {"optimal_utilization", m.optimal_utilization},
                        {"slope1", m.slope1},
                        {"slope2", m.slope2},
                        {"total_borrows", dad::amount(m.total_borrows)},
                        {"total_deposits", dad::amount(m.total_deposits)},
                        {"user_borrows", borrows},
                        {"user_deposits", deposits}};
}

nlohmann::json market_summary_json(const LendingMarket& m) {
  return nlohmann::json{{"asset", m.asset},
                        {"borrow_rate_bps", borrow_rate_bps(m)},
                        {"market_id", m.market_id},
                        {"supply_rate_bps", supply_rate_bps(m)},
                        {"total_borrows", dad::amount(m.total_borrows)},
                        {"total_deposits", dad::amount(m.total_deposits)},
                        {"utilization_rate_bps", utilization_rate_bps(m)}};
}

nlohmann::json farm_summary_json(const YieldFarm& f) {
  double apy = 0.0;
  if (f.total_staked != 0) {
    const auto yearly = mul_div(f.reward_rate, 31'536'000, 1);
    const double per_year = yearly ? static_cast<double>(*yearly) : static_cast<double>(f.reward_rate) * 31'536'000.0;
    apy = per_year / static_cast<double>(f.total_staked) * 100.0;
  }
  return nlohmann::json{{"apy", apy},
                        {"farm_end", f.farm_end},
                        {"farm_id", f.farm_id},
                        {"farm_start", f.farm_start},
                        {"reward_token", f.reward_token},
                        {"staking_token", f.staking_token},
                        {"total_staked", dad::amount(f.total_staked)}};
}

nlohmann::json swap_result_json(const SwapResult& r) {
  return nlohmann::json{{"fee_amount", dad::amount(r.fee_amount)},
                        {"input_amount", dad::amount(r.input_amount)},
                        {"output_amount", dad::amount(r.output_amount)},
                        {"price_impact", r.price_impact}};
}

std::string defi_stats_text(const PoolMap& pools, const MarketMap& markets, const FarmMap& farms) {
  const dad::Totals t = dad::totals_of(pools, markets, farms);
  return "{\"total_pools\":" + std::to_string(pools.size()) + ",\"total_markets\":" + std::to_string(markets.size()) +
         ",\"total_farms\":" + std::to_string(farms.size()) + ",\"total_liquidity\":" + t.pools +
         ",\"total_deposits\":" + t.markets + ",\"total_staked\":" + t.farms + ",\"total_value_locked\":" + t.total +
         "}";
}

std::string defi_tvl_text(const PoolMap& pools, const MarketMap& markets, const FarmMap& farms) {
  const dad::Totals t = dad::totals_of(pools, markets, farms);
  return "{\"farm_count\":" + std::to_string(farms.size()) + ",\"farm_tvl\":" + t.farms +
         ",\"lending_tvl\":" + t.markets + ",\"market_count\":" + std::to_string(markets.size()) +
         ",\"pool_count\":" + std::to_string(pools.size()) + ",\"pool_tvl\":" + t.pools + ",\"total_tvl\":" + t.total +
         "}";
}

void add_defi_route_handlers(std::map<std::string, http::Handler>& h, DefiHandle protocol) {
  using dad::DefiBody;
  using dad::Outcome;
  using dad::refused;
  using api::json_reply;
  using nlohmann::json;
  const auto now = [] { return defi_now(); };

  // ---- Reads ----
  h["GET /defi/pools/{id}"] = [protocol](const http::Request&, const http::PathParams& params) {
    return dad::run_read(protocol->pools, [id = params.empty() ? std::string() : params[0]](const PoolMap& pools) {
      const auto it = pools.find(id);
      if (it == pools.end()) return dad::error_reply("Pool not found", 404);
      return json_reply(json{{"pool", liquidity_pool_json(it->second)}});
    });
  };
  h["GET /defi/pools"] = [protocol](const http::Request&, const http::PathParams&) {
    return dad::run_read(protocol->pools, [](const PoolMap& pools) {
      json list = json::array();
      for (const auto& [id, p] : pools) list.push_back(liquidity_pool_json(p));
      return json_reply(json{{"pools", std::move(list)}});
    });
  };
  h["GET /defi/lending"] = [protocol](const http::Request&, const http::PathParams&) {
    return dad::run_read(protocol->markets, [](const MarketMap& markets) {
      json list = json::array();
      for (const auto& [id, m] : markets) list.push_back(lending_market_json(m));
      return json_reply(json{{"markets", std::move(list)}});
    });
  };
  h["GET /defi/markets"] = [protocol](const http::Request&, const http::PathParams&) {
    return dad::run_read(protocol->markets, [](const MarketMap& markets) {
      json list = json::array();
      for (const auto& [id, m] : markets) list.push_back(market_summary_json(m));
      return json_reply(json{{"markets", std::move(list)}});
    });
  };
  h["GET /defi/markets/{id}"] = [protocol](const http::Request&, const http::PathParams& params) {
    return dad::run_read(protocol->markets, [id = params.empty() ? std::string() : params[0]](const MarketMap& markets) {
      const auto it = markets.find(id);
      if (it == markets.end()) return dad::error_reply("Market not found", 404);
      const LendingMarket& m = it->second;
      return json_reply(json{{"borrow_rate_bps", borrow_rate_bps(m)},
                             {"market", lending_market_json(m)},
                             {"supply_rate_bps", supply_rate_bps(m)},
                             {"utilization_rate_bps", utilization_rate_bps(m)}});
    });
  };
  h["GET /defi/farms"] = [protocol](const http::Request&, const http::PathParams&) {
    return dad::run_read(protocol->farms, [](const FarmMap& farms) {
      json list = json::array();
      for (const auto& [id, f] : farms) list.push_back(farm_summary_json(f));
      return json_reply(json{{"farms", std::move(list)}});
    });
  };
  for (const bool stats : {true, false}) {
    h[stats ? "GET /defi/stats" : "GET /defi/tvl"] =
        [protocol, stats](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
      auto pools_reading = protocol->pools->read();
      auto pools = co_await std::move(pools_reading);
      auto markets_reading = protocol->markets->read();
      auto markets = co_await std::move(markets_reading);
      auto farms_reading = protocol->farms->read();
      auto farms = co_await std::move(farms_reading);
      co_return http::Response::json(stats ? defi_stats_text(*pools, *markets, *farms)
                                           : defi_tvl_text(*pools, *markets, *farms));
    };
  }
  h["GET /defi/swap/quote"] = [protocol](const http::Request& req, const http::PathParams&) {
    return dad::quote_route(protocol, req.query);
  };

  // ---- Creation ----
  dad::add_write<PoolMap>(h, "POST /defi/pools", protocol, &DefiProtocol::pools,
                          dad::write_op(dad::kCreatePool, [now](PoolMap& pools, const DefiBody& b) -> Outcome {
                            if (pools.count(b.s[0])) return refused("Pool already exists");
                            if (pools.size() >= kMaxRecordsPerKind) return refused(std::string(dad::kLimitText));
                            auto& p = pools[b.s[0]] = new_liquidity_pool(b.s[0], b.s[1], b.s[2], b.w[0], now());
                            return {json_reply(json{{"pool_id", p.pool_id}, {"status", "ok"}}, 201),
                                    pool_key(p.pool_id), encode_pool(p)};
                          }));
  dad::add_write<MarketMap>(
      h, "POST /defi/markets", protocol, &DefiProtocol::markets,
      dad::write_op(dad::kCreateMarket, [now](MarketMap& markets, const DefiBody& b) -> Outcome {
        if (markets.count(b.s[0])) return refused("Market already exists");
        if (markets.size() >= kMaxRecordsPerKind) return refused(std::string(dad::kLimitText));
        auto& m = markets[b.s[0]] =
            new_lending_market(b.s[0], b.s[1], b.w[0], b.w[1], b.w[2], b.w[3], b.w[4], b.w[5], now());
        return {json_reply(json{{"market_id", m.market_id}, {"status", "ok"}}, 201), market_key(m.market_id),
                encode_market(m)};
      }));
  dad::add_write<FarmMap>(h, "POST /defi/farms", protocol, &DefiProtocol::farms,
                          dad::write_op(dad::kCreateFarm, [now](FarmMap& farms, const DefiBody& b) -> Outcome {
                            if (farms.count(b.s[0])) return refused("Farm already exists");
                            if (farms.size() >= kMaxRecordsPerKind) return refused(std::string(dad::kLimitText));
                            auto& f = farms[b.s[0]] = new_yield_farm(b.s[0], b.s[1], b.s[2], b.n[0], b.w[0], now());
                            return {json_reply(json{{"farm_id", f.farm_id}, {"status", "ok"}}, 201),
                                    farm_key(f.farm_id), encode_farm(f)};
                          }));

  // ---- Pools ----
  dad::add_write<PoolMap>(h, "POST /defi/swap", protocol, &DefiProtocol::pools,
                          dad::write_op(dad::kSwap, [](PoolMap& pools, const DefiBody& b) -> Outcome {
                            const auto it = pools.find(b.s[0]);
                            if (it == pools.end()) return refused("Pool not found", 404);
                            auto r = swap(it->second, b.n[0], b.flag, b.n[1]);
                            if (!r) return refused(r.error());
                            return {json_reply(json{{"result", swap_result_json(*r)}, {"status", "ok"}}),
                                    pool_key(it->first), encode_pool(it->second)};
                          }));
  dad::add_write<PoolMap>(h, "POST /defi/liquidity/add", protocol, &DefiProtocol::pools,
                          dad::write_op(dad::kAddLiquidity, [](PoolMap& pools, const DefiBody& b) -> Outcome {
                            const auto it = pools.find(b.s[0]);
                            if (it == pools.end()) return refused("Pool not found", 404);
                            auto r = add_liquidity(it->second, b.s[1], b.n[0], b.n[1]);
                            if (!r) return refused(r.error());
                            const LiquidityPool& p = it->second;
                            return {json_reply(json{{"reserve_a", dad::amount(p.reserve_a)},
                                                    {"reserve_b", dad::amount(p.reserve_b)},
                                                    {"shares_minted", dad::amount(*r)},
                                                    {"status", "ok"}}),
                                    pool_key(it->first), encode_pool(p)};
                          }));
  dad::add_write<PoolMap>(h, "POST /defi/liquidity/remove", protocol, &DefiProtocol::pools,
                          dad::write_op(dad::kRemoveLiquidity, [](PoolMap& pools, const DefiBody& b) -> Outcome {
                            const auto it = pools.find(b.s[0]);
                            if (it == pools.end()) return refused("Pool not found", 404);
                            auto r = remove_liquidity(it->second, b.s[1], b.n[0]);
                            if (!r) return refused(r.error());
                            return {json_reply(json{{"amount_a", dad::amount(r->first)},
                                                    {"amount_b", dad::amount(r->second)},
                                                    {"status", "ok"}}),
                                    pool_key(it->first), encode_pool(it->second)};
                          }));

  // ---- Lending ----
  dad::add_write<MarketMap>(h, "POST /defi/lending/deposit", protocol, &DefiProtocol::markets,
                            dad::write_op(dad::kDeposit, [](MarketMap& markets, const DefiBody& b) -> Outcome {
                              const auto it = markets.find(b.s[0]);
                              if (it == markets.end()) return refused("Market not found", 404);
                              if (auto r = deposit(it->second, b.s[1], b.n[0]); !r) return refused(r.error());
                              return {json_reply(json{{"status", "ok"},
                                                      {"total_deposits", dad::amount(it->second.total_deposits)}}),
                                      market_key(it->first), encode_market(it->second)};
                            }));
  dad::add_write<MarketMap>(h, "POST /defi/lending/borrow", protocol, &DefiProtocol::markets,
                            dad::write_op(dad::kBorrow, [now](MarketMap& markets, const DefiBody& b) -> Outcome {
                              const auto it = markets.find(b.s[0]);
                              if (it == markets.end()) return refused("Market not found", 404);
                              if (auto r = borrow(it->second, b.s[1], b.n[0], b.n[1], now()); !r) {
                                return refused(r.error());
                              }
                              return {json_reply(json{{"status", "ok"},
                                                      {"total_borrows", dad::amount(it->second.total_borrows)}}),
                                      market_key(it->first), encode_market(it->second)};
                            }));
  dad::add_write<MarketMap>(h, "POST /defi/lending/repay", protocol, &DefiProtocol::markets,
                            dad::write_op(dad::kRepay, [](MarketMap& markets, const DefiBody& b) -> Outcome {
                              const auto it = markets.find(b.s[0]);
                              if (it == markets.end()) return refused("Market not found", 404);
                              auto r = repay(it->second, b.s[1], b.n[0]);
                              if (!r) return refused(r.error());
                              return {json_reply(json{{"amount_repaid", dad::amount(*r)},
                                                      {"status", "ok"},
                                                      {"total_borrows", dad::amount(it->second.total_borrows)}}),
                                      market_key(it->first), encode_market(it->second)};
                            }));
  dad::add_write<MarketMap>(h, "POST /defi/lending/withdraw", protocol, &DefiProtocol::markets,
                            dad::write_op(dad::kWithdraw, [](MarketMap& markets, const DefiBody& b) -> Outcome {
                              const auto it = markets.find(b.s[0]);
                              if (it == markets.end()) return refused("Market not found", 404);
                              if (auto r = withdraw(it->second, b.s[1], b.n[0]); !r) return refused(r.error());
                              return {json_reply(json{{"status", "ok"}}), market_key(it->first),
                                      encode_market(it->second)};
                            }));

  // ---- Farms ----
  dad::add_write<FarmMap>(h, "POST /defi/farms/stake", protocol, &DefiProtocol::farms,
                          dad::write_op(dad::kStake, [now](FarmMap& farms, const DefiBody& b) -> Outcome {
                            const auto it = farms.find(b.s[0]);
                            if (it == farms.end()) return refused("Farm not found", 404);
                            if (auto r = stake(it->second, b.s[1], b.n[0], now()); !r) return refused(r.error());
                            return {json_reply(json{{"status", "ok"},
                                                    {"total_staked", dad::amount(it->second.total_staked)}}),
                                    farm_key(it->first), encode_farm(it->second)};
                          }));
  dad::add_write<FarmMap>(h, "POST /defi/farms/unstake", protocol, &DefiProtocol::farms,
                          dad::write_op(dad::kUnstake, [now](FarmMap& farms, const DefiBody& b) -> Outcome {
                            const auto it = farms.find(b.s[0]);
                            if (it == farms.end()) return refused("Farm not found", 404);
                            if (auto r = unstake(it->second, b.s[1], b.n[0], now()); !r) return refused(r.error());
                            return {json_reply(json{{"status", "ok"}}), farm_key(it->first),
                                    encode_farm(it->second)};
                          }));
  dad::add_write<FarmMap>(h, "POST /defi/farms/claim", protocol, &DefiProtocol::farms,
                          dad::write_op(dad::kClaim, [now](FarmMap& farms, const DefiBody& b) -> Outcome {
                            const auto it = farms.find(b.s[0]);
                            if (it == farms.end()) return refused("Farm not found", 404);
                            auto r = claim(it->second, b.s[1], now());
                            // A claim without reward still brought the accrual up to date.
                            http::Response reply = r ? json_reply(json{{"rewards_claimed", dad::amount(*r)},
                                                                       {"status", "ok"}})
                                                     : dad::error_reply(r.error(), 400);
                            return {std::move(reply), farm_key(it->first), encode_farm(it->second)};
                          }));
}

}  // namespace velta::defi
