#include "network/node_routes.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "metrics/metrics_endpoint.hpp"
#include "runtime/task_group.hpp"
#include "security/api_filters.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

using http::BodyKind;

enum class RouteGuardKind : std::uint8_t { none, submit_key, create_key, admin_key, enterprise_admin, websocket };
enum class LimitGroup : std::uint8_t { open, eth, submission, configured, rpc };

struct NodeRouteSpec {
  const char* method;  // "ANY" for every method
  const char* path;
  std::uint64_t body_limit = 0;
  BodyKind body = BodyKind::none;
  RouteGuardKind guard = RouteGuardKind::none;
  LimitGroup group = LimitGroup::open;
  bool prefix = false;
  bool plus_slot = false;  // the {slot} segment also takes a leading '+'
};

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr auto J = BodyKind::json;
constexpr auto B = BodyKind::bytes;
constexpr auto NONE = RouteGuardKind::none;
constexpr auto SUBMIT = RouteGuardKind::submit_key;
constexpr auto ADMIN = RouteGuardKind::enterprise_admin;
constexpr auto OPEN = LimitGroup::open;
constexpr auto CONFIGURED = LimitGroup::configured;

// Every route of the tree. Body limits that no rule fixes (staking, multisignature, DeFi,
// faucet, user creation, prioritization fees) are 64 KiB, 16 KiB for the small forms.
constexpr NodeRouteSpec kNodeRoutes[] = {
    // Node status and health.
    {"GET", "/health"},
    {"GET", "/api/health"},
    {"GET", "/routes"},
    {"GET", "/status"},
    {"GET", "/api/status"},
    {"GET", "/blockchain/status"},
    {"GET", "/blockchain/info"},
    {"GET", "/blockchain/block_height"},
    {"GET", "/blockchain/slot"},
    {"GET", "/sync"},
    {"GET", "/api/sync_status"},
    {"GET", "/api/peer_status"},
    {"GET", "/network/peers"},
    {"GET", "/peers"},
    {"GET", "/mining", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/mining_status", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/peers/add", 0, BodyKind::none, RouteGuardKind::admin_key, CONFIGURED},
    {"GET", "/network/performance"},
    {"GET", "/network/diagnostics"},
    {"GET", "/network/stats", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/performance/stats", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/validators/info", 0, BodyKind::none, NONE, OPEN, true},
    // Sharding, then metrics.
    {"GET", "/beacon/export"},
    {"GET", "/shard/throughput"},
    {"GET", "/shard/committee"},
    {"GET", "/metrics"},
    // Chain information and node-level routes.
    {"GET", "/api/chain_info"},
    {"GET", "/ledger/slots"},
    {"GET", "/lumet/stats"},
    {"GET", "/ledger/health"},
    {"GET", "/production/status"},
    {"GET", "/fabric/metrics"},
    {"GET", "/fabric/hot_accounts"},
    {"GET", "/fabric/relay"},
    {"GET", "/fabric/relay_stats"},
    {"GET", "/shred/metrics"},
    {"ANY", "/unconfirmed-transactions", 0, BodyKind::none, NONE, OPEN, true},
    {"ANY", "/recent_transactions", 0, BodyKind::none, NONE, OPEN, true},
    {"ANY", "/transactions/pool", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/stake/accounts/{pubkey}", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/block/{slot}", 0, BodyKind::none, NONE, OPEN, false, true},
    {"GET", "/version"},
    {"GET", "/consensus/votes/recent"},
    {"ANY", "/vote_accounts", 0, BodyKind::none, NONE, OPEN, true},
    // Blocks and ledger.
    {"GET", "/ledger/transactions"},
    {"GET", "/ledger/supply"},
    {"GET", "/ledger/network"},
    {"GET", "/ledger/validators"},
    {"GET", "/ledger/accounts"},
    {"GET", "/ledger/info"},
    {"GET", "/ledger/finalized"},
    {"GET", "/ledger/statistics"},
    {"GET", "/api/blocks_by_slot"},
    {"GET", "/api/block_by_hash"},
    {"GET", "/buffered_blocks"},
    {"GET", "/api/blocks"},
    {"GET", "/api/blocks_by_height"},
    {"GET", "/blockchain/supply"},
    {"GET", "/blockchain/recent_blockhash"},
    {"GET", "/recent_blockhash"},
    {"GET", "/blocks/latest"},
    {"GET", "/blocks/{slot}", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/block/latest"},
    {"ANY", "/latest-block", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/recent_blocks", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/total_supply"},
    {"ANY", "/slot", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/contracts", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/snapshot/info"},
    // Accounts, transactions and the indexer.
    {"GET", "/balance/{address}"},
    {"GET", "/account/{address}"},
    {"GET", "/accounts", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/balances"},
    {"GET", "/list-accounts", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/transaction/peers"},
    {"GET", "/transaction/{signature}"},
    {"GET", "/pipeline/status"},
    {"GET", "/pipeline", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/transactions", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/confirmed-transactions", 0, BodyKind::none, NONE, OPEN, true},
    {"GET", "/indexer/account/{address}"},
    {"GET", "/indexer/top_accounts"},
    {"GET", "/indexer/search"},
    {"GET", "/indexer/tx/{hash}"},
    {"GET", "/indexer/stats"},
    // Peer relays.
    {"POST", "/consensus/blocks/relay", 16 * MiB, J},
    {"POST", "/consensus/blocks/relay-bin", 16 * MiB, B},
    {"POST", "/consensus/transactions/relay", 512 * KiB, J},
    {"POST", "/consensus/transactions/relay-batch", 16 * MiB, J},
    {"POST", "/consensus/transactions/relay-batch-bin", 16 * MiB, B},
    {"POST", "/consensus/votes/relay", 64 * KiB, J},
    // WebSocket subscriptions.
    {"GET", "/ws", 0, BodyKind::none, RouteGuardKind::websocket},
    // Staking and validators.
    {"GET", "/api/stake/info"},
    {"GET", "/api/stake/validators"},
    {"GET", "/api/stake/delegations"},
    {"GET", "/api/stake/epoch"},
    {"GET", "/validators"},
    {"POST", "/api/validator/register", 64 * KiB, J, NONE, CONFIGURED},
    {"POST", "/api/stake/delegate", 64 * KiB, J},
    {"POST", "/api/stake/deactivate", 64 * KiB, J},
    {"POST", "/api/stake/withdraw", 64 * KiB, J},
    {"POST", "/create-user", 0, BodyKind::none, RouteGuardKind::create_key, OPEN, true},
    {"GET", "/api/cluster/validators"},
    // Tokens and multisignature accounts.
    {"POST", "/token/build", 64 * KiB, J},
    {"POST", "/token/create", 64 * KiB, J},
    {"POST", "/token/mint", 16 * KiB, J},
    {"POST", "/token/transfer", 16 * KiB, J},
    {"POST", "/token/burn", 16 * KiB, J},
    {"POST", "/token/account/create", 8 * KiB, J},
    {"GET", "/token/mints"},
    {"GET", "/token/mint/{mint}"},
    {"GET", "/token/accounts/{owner}"},
    // Anyone may write to the registry: its writes go under the configured limiter.
    {"POST", "/multisig/create", 64 * KiB, J, NONE, CONFIGURED},
    {"POST", "/multisig/propose", 64 * KiB, J, NONE, CONFIGURED},
    {"POST", "/multisig/approve", 64 * KiB, J, NONE, CONFIGURED},
    {"GET", "/multisig/stats"},
    {"GET", "/multisig/account/{address}"},
    {"GET", "/multisig/proposals/{address}"},
    // DeFi: the writes need an Admin key and go under the configured limiter.
    {"GET", "/defi/markets"},
    {"GET", "/defi/markets/{id}"},
    {"GET", "/defi/pools"},
    {"GET", "/defi/pools/{id}"},
    {"GET", "/defi/farms"},
    {"GET", "/defi/lending"},
    {"GET", "/defi/stats"},
    {"GET", "/defi/tvl"},
    {"GET", "/defi/swap/quote"},
    {"POST", "/defi/markets", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/pools", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/farms", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/swap", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/liquidity/add", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/liquidity/remove", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/lending/deposit", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/lending/borrow", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/lending/repay", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/lending/withdraw", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/farms/stake", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/farms/unstake", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    {"POST", "/defi/farms/claim", 64 * KiB, J, RouteGuardKind::admin_key, CONFIGURED},
    // Exchange, bridge and faucet.
    {"GET", "/exchange/network_status"},
    {"GET", "/exchange/stats"},
    {"GET", "/exchange/asset_info"},
    {"GET", "/exchange/tx_status/{id}"},
    {"GET", "/bridge/stats"},
    {"GET", "/bridge/status/{id}"},
    {"GET", "/faucet/stats"},
    {"POST", "/exchange/deposit_address", 32 * KiB, J, ADMIN},
    {"POST", "/exchange/withdraw", 32 * KiB, J, ADMIN},
    {"POST", "/bridge/deposit", 16 * KiB, J},
    {"POST", "/bridge/withdraw", 16 * KiB, J},
    {"POST", "/faucet/request", 16 * KiB, J, NONE, CONFIGURED},
    // Enterprise, behind the administrator gate.
    {"GET", "/enterprise/kyc/{id}", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/sanctions", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/travel-rule/{id}", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/iso20022/payment/{id}", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/audit-log", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/custody/policy/{id}", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/custody/session/{id}", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/sandbox/info", 0, BodyKind::none, ADMIN},
    {"GET", "/enterprise/gateway/clients", 0, BodyKind::none, ADMIN},
    {"POST", "/enterprise/kyc", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/sanctions", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/iso20022/payment", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/compliance/check", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/custody/policy", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/custody/session", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/custody/session/{id}/approve", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/gateway/client", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/sandbox/faucet", 64 * KiB, J, ADMIN},
    {"POST", "/enterprise/sandbox/dry-run", 64 * KiB, J, ADMIN},
    // The rate-limited groups, in this order.
    // Reads the raw body itself (its own parse-error reply); paths below /eth reach it too.
    {"POST", "/eth", 2 * MiB, B, NONE, LimitGroup::eth, true},
    {"POST", "/transactions/submit", 2 * MiB, J, SUBMIT, LimitGroup::submission},
    {"POST", "/transactions/batch", 10 * MiB, J, SUBMIT, LimitGroup::submission},
    {"POST", "/rpc/simulateTransaction", 1 * MiB, J, NONE, CONFIGURED},
    {"POST", "/rpc/getRecentPrioritizationFees", 0, BodyKind::none, NONE, CONFIGURED},
    {"POST", "/rpc/getSignatureStatuses", 256 * KiB, J, NONE, CONFIGURED},
    {"POST", "/contracts/deploy", 5 * MiB, J, SUBMIT, CONFIGURED},
    {"POST", "/contracts/call", 1 * MiB, J, SUBMIT, CONFIGURED},
    {"GET", "/account/{address}/history", 0, BodyKind::none, NONE, CONFIGURED},
    {"GET", "/transaction/history/{address}", 0, BodyKind::none, NONE, CONFIGURED},
    {"GET", "/snapshot/latest", 0, BodyKind::none, NONE, CONFIGURED},
    {"POST", "/admin/recovery/restore_snapshot", 16 * KiB, J, NONE, CONFIGURED},
    {"POST", "/admin/recovery/checkpoint_tip", 0, BodyKind::none, NONE, CONFIGURED},
    // The endpoint reads the raw body itself: any content type, its own parse-error reply.
    {"POST", "/rpc", 2 * MiB, B, NONE, LimitGroup::rpc},
};

// The /routes lines with the key of the tree route each names; nullptr where no route of the
// tree serves the path the line names.
struct RouteListEntry {
  const char* text;
  const char* route_key;
};

constexpr RouteListEntry kRouteList[] = {
    {"GET  /health", "GET /health"},
    {"GET  /api/health", "GET /api/health"},
    {"GET  /routes", "GET /routes"},
    {"GET  /slot", "ANY /slot"},
    {"GET  /status", "GET /status"},
    {"GET  /metrics", "GET /metrics"},
    {"GET  /version", "GET /version"},
    {"GET  /blockchain/status", "GET /blockchain/status"},
    {"GET  /blockchain/block_height", "GET /blockchain/block_height"},
    {"GET  /blockchain/slot", "GET /blockchain/slot"},
    {"GET  /blockchain/supply", "GET /blockchain/supply"},
    {"GET  /blockchain/info", "GET /blockchain/info"},
    {"GET  /blocks/latest", "GET /blocks/latest"},
    {"GET  /blocks/:slot", "GET /blocks/{slot}"},
    {"GET  /block/:slot", "GET /block/{slot}"},
    {"GET  /api/blocks?start={n}&end={n}", "GET /api/blocks"},
    {"GET  /api/blocks_by_height?start={n}&end={n}", "GET /api/blocks_by_height"},
    {"GET  /api/blocks_by_slot?start={n}&end={n}", "GET /api/blocks_by_slot"},
    {"GET  /api/chain_info", "GET /api/chain_info"},
    {"GET  /pipeline  (TX pipeline status)", "GET /pipeline"},
    {"GET  /pipeline/status", "GET /pipeline/status"},
    {"GET  /mining  (block production status)", "GET /mining"},
    {"GET  /mining_status  (alias)", "GET /mining_status"},
    {"GET  /recent_blockhash      (replay-protection token for TX submission)", "GET /recent_blockhash"},
    {"GET  /balances", "GET /balances"},
    {"GET  /balance/:address", "GET /balance/{address}"},
    {"GET  /api/account/:address", nullptr},
    {"GET  /accounts", "GET /accounts"},
    {"GET  /recent_blockhash", "GET /recent_blockhash"},
    {"GET  /recent_blocks", "GET /recent_blocks"},
    {"GET  /total_supply", "GET /total_supply"},
    {"POST /transactions/submit  (TX submission, requires x-api-key)", "POST /transactions/submit"},
    {"POST /rpc  (JSON-RPC: sendTransaction, getBalance, etc.)", "POST /rpc"},
    {"POST /contract  (deploy / call / query)", nullptr},
    {"GET  /peers", "GET /peers"},
    {"GET  /network/diagnostics", "GET /network/diagnostics"},
    {"GET  /network/stats", "GET /network/stats"},
    {"GET  /validators/info", "GET /validators/info"},
    {"GET  /performance/stats", "GET /performance/stats"},
    {"GET  /lumet/stats", "GET /lumet/stats"},
    {"GET  /fabric/metrics", "GET /fabric/metrics"},
    {"GET  /fabric/hot_accounts", "GET /fabric/hot_accounts"},
    {"GET  /fabric/relay  (relay decisions and metrics)", "GET /fabric/relay"},
    {"GET  /fabric/relay_stats  (alias)", "GET /fabric/relay_stats"},
    {"GET  /shred/metrics", "GET /shred/metrics"},
    {"GET  /api/stake/info", "GET /api/stake/info"},
    {"GET  /api/stake/validators", "GET /api/stake/validators"},
    {"GET  /api/stake/delegations?delegator={pubkey}", "GET /api/stake/delegations"},
    {"GET  /api/stake/epoch", "GET /api/stake/epoch"},
    {"GET  /stake/accounts/:pubkey", "GET /stake/accounts/{pubkey}"},
    {"POST /api/validator/register  (permissionless — signed CreateValidatorRequest)", "POST /api/validator/register"},
    {"POST /api/stake/delegate       (signed DelegateStakeRequest)", "POST /api/stake/delegate"},
    {"POST /api/stake/deactivate     (signed DeactivateStakeRequest)", "POST /api/stake/deactivate"},
    {"POST /api/stake/withdraw       (signed WithdrawStakeRequest)", "POST /api/stake/withdraw"},
    {"GET  /api/vote_accounts", nullptr},
    {"GET  /ledger/health", "GET /ledger/health"},
    {"GET  /ledger/statistics", "GET /ledger/statistics"},
    {"GET  /ledger/finalized", "GET /ledger/finalized"},
    {"GET  /snapshot/info", "GET /snapshot/info"},
    {"GET  /defi/*  (AMM pools, lending, yield)", "GET /defi/markets"},
    {"GET  /contracts  (deployed contracts list)", "GET /contracts"},
    {"WS   /ws  (WebSocket subscriptions)", "GET /ws"},
};
static_assert(std::size(kRouteList) == 62);

constexpr bool is_tree_route_key(std::string_view key) {
  for (const auto& spec : kNodeRoutes) {
    const std::string_view method(spec.method);
    if (key.size() > method.size() && key.starts_with(method) && key[method.size()] == ' ' &&
        key.substr(method.size() + 1) == spec.path) {
      return true;
    }
  }
  return false;
}
constexpr bool route_list_names_tree_routes() {
  for (const auto& entry : kRouteList) {
    if (entry.route_key != nullptr && !is_tree_route_key(entry.route_key)) return false;
  }
  return true;
}
static_assert(route_list_names_tree_routes());

std::string route_key(const NodeRouteSpec& spec) { return std::string(spec.method) + " " + spec.path; }

// The route of `spec` answered by `handler`: methods, path, prefix and slot form; no body,
// guard or limit yet.
http::Route node_route_shape(const NodeRouteSpec& spec, http::Handler handler) {
  std::vector<std::string> methods;
  if (std::string_view(spec.method) != "ANY") methods.emplace_back(spec.method);
  http::Route r = http::route(std::move(methods), spec.path, std::move(handler));
  r.prefix = spec.prefix;
  if (spec.plus_slot) {
    for (auto& seg : r.path) {
      if (seg.kind == http::PathSegment::Kind::u64) seg.kind = http::PathSegment::Kind::u64_plus;
    }
  }
  return r;
}

// Whether build_http_routes mounts `spec` for these inputs (with the handlers it adds itself).
bool node_route_mounted(const NodeRouteSpec& spec, const NodeRouteInputs& inputs) {
  const std::string key = route_key(spec);
  if (key == "GET /routes" || key == "GET /metrics") return true;
  if (!inputs.handlers.count(key) && !inputs.upgrades.count(key)) return false;
  return spec.guard != RouteGuardKind::enterprise_admin || static_cast<bool>(inputs.enterprise_admin);
}

// The /rpc and /eth limiter: 200 requests per 60 s with a burst of 50.
constexpr security::RateLimiterConfig kJsonRpcLimit{200, security::WindowDuration{60, 0}, 50};

}  // namespace

std::vector<std::string> build_route_list() {
  std::vector<std::string> out;
  for (const auto& entry : kRouteList) out.emplace_back(entry.text);
  return out;
}

std::vector<std::string> served_route_list(const std::set<std::string>& mounted) {
  std::vector<std::string> out;
  for (const auto& entry : kRouteList) {
    if (entry.route_key != nullptr && mounted.count(entry.route_key)) out.emplace_back(entry.text);
  }
  return out;
}

std::vector<std::string> node_route_keys() {
  std::vector<std::string> out;
  for (const auto& spec : kNodeRoutes) out.push_back(route_key(spec));
  return out;
}

http::RouteSet build_http_routes(NodeRouteInputs inputs, runtime::TaskGroup& background) {
  const bool security_given = inputs.security.has_value();
  const security::ApiSecurity api =
      security_given ? std::move(*inputs.security) : security::load_security_config(inputs.security_file, background);
  // Every limiter gets the periodic purge, so no client map grows without bound.
  const security::EndpointRateLimits builtin = security::check_stress_mode();
  auto submission_limiter = std::make_shared<security::RateLimiter>(builtin.transaction_submit);
  auto json_rpc_limiter = std::make_shared<security::RateLimiter>(kJsonRpcLimit);
  // Refused API keys per client address, limited like submissions so that keys cannot be guessed at speed.
  auto key_failures = std::make_shared<security::RateLimiter>(builtin.transaction_submit);
  background.try_spawn(security::rate_limiter_purge_task(submission_limiter));
  background.try_spawn(security::rate_limiter_purge_task(json_rpc_limiter));
  background.try_spawn(security::rate_limiter_purge_task(key_failures));
  if (security_given) background.try_spawn(security::rate_limiter_purge_task(api.limiter));

  if (!inputs.handlers.count("GET /metrics")) {
    inputs.handlers["GET /metrics"] = [](const http::Request&, const http::PathParams&)
        -> runtime::Task<http::Response> { co_return metrics::metrics_endpoint_body(); };
  }
  if (!inputs.handlers.count("GET /routes")) {
    // The list names only what this tree serves: the routes whose handlers were given.
    std::set<std::string> mounted{"GET /routes"};
    for (const auto& spec : kNodeRoutes) {
      if (node_route_mounted(spec, inputs)) mounted.insert(route_key(spec));
    }
    const auto route_list = std::make_shared<const std::string>(nlohmann::json(served_route_list(mounted)).dump());
    inputs.handlers["GET /routes"] = [route_list](const http::Request&, const http::PathParams&)
        -> runtime::Task<http::Response> { co_return http::Response::json(*route_list); };
  }

  http::RouteSet set;
  for (const auto& spec : kNodeRoutes) {
    if (!node_route_mounted(spec, inputs)) continue;
    const auto handler = inputs.handlers.find(route_key(spec));
    http::Route r = node_route_shape(spec, handler != inputs.handlers.end() ? handler->second : http::Handler());
    if (auto upgrade = inputs.upgrades.find(route_key(spec)); upgrade != inputs.upgrades.end()) {
      r.upgrade = upgrade->second;
    }
    r.body = spec.body;
    r.body_limit = spec.body_limit;
    switch (spec.guard) {
      case RouteGuardKind::submit_key: {
        // The key is checked before the declared length, so a refused caller sends no body.
        http::Guard key =
            security::with_api_key(api.keys, security::ApiPermission::SubmitTransaction, key_failures);
        if (spec.group == LimitGroup::submission) key.stage = http::GuardStage::before_length;
        r.guards.push_back(std::move(key));
        break;
      }
      case RouteGuardKind::create_key:
        r.guards.push_back(security::with_api_key(api.keys, security::ApiPermission::CreateAccount, key_failures));
        break;
      case RouteGuardKind::admin_key:
        r.guards.push_back(security::with_api_key(api.keys, security::ApiPermission::Admin, key_failures));
        break;
      case RouteGuardKind::enterprise_admin:
        r.guards.push_back({http::GuardStage::before_body, inputs.enterprise_admin});
        break;
      case RouteGuardKind::websocket:
        r.headers = {{"upgrade", "websocket"}, {"sec-websocket-version", "13"}};
        break;
      case RouteGuardKind::none:
        break;
    }
    switch (spec.group) {
      case LimitGroup::eth:
      case LimitGroup::rpc:
        r.guards.push_back(security::with_rate_limit(json_rpc_limiter));
        break;
      case LimitGroup::submission:
        // After the key, the length, the content type and the JSON body.
        r.guards.push_back(security::with_rate_limit(submission_limiter, http::GuardStage::after_body));
        break;
      case LimitGroup::configured:
        r.guards.push_back(security::with_rate_limit(api.limiter));
        break;
      case LimitGroup::open:
        break;
    }
    if (auto extra = inputs.extra_guards.find(route_key(spec)); extra != inputs.extra_guards.end()) {
      r.guards.push_back(extra->second);
    }
    set.routes.push_back(std::move(r));
  }
  set.recover = [](const http::Rejection& r) { return security::handle_api_rejection(r); };
  set.access_log = "server_http";
  return set;
}

std::vector<http::Route> node_route_stand_ins(const NodeRouteInputs& inputs,
                                              const std::function<http::Handler(const std::string& key)>& answer) {
  std::vector<http::Route> out;
  for (const auto& spec : kNodeRoutes) {
    if (!node_route_mounted(spec, inputs)) continue;
    http::Handler handler = answer(route_key(spec));
    if (handler) out.push_back(node_route_shape(spec, std::move(handler)));
  }
  return out;
}

}  // namespace velta::network
