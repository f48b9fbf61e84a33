#pragma once
// The faucet's two routes: POST /faucet/request builds a transfer from the treasury to the
// requested address, signs it with the treasury key pair and submits it through the normal
// ingress (it never credits a balance directly); GET /faucet/stats reports the counters.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/canonical_anchor.hpp"
#include "faucet/faucet_state.hpp"
#include "http/routes.hpp"
#include "tx_fabric/submit_reply.hpp"

namespace velta::faucet {

inline constexpr std::size_t kMaxFaucetAddressBytes = 128;
inline constexpr std::uint64_t kFaucetComputeUnits = 200;
inline constexpr std::uint64_t kFaucetFee = 5000;

struct FaucetRequest {
  std::string address;
  std::optional<u128> amount;
};

struct FaucetRouteServices {
  std::function<std::optional<std::string>()> chain_id;  // CHAIN_ID, read at each request
  std::string built_network;                              // the compiled-in network's name
  std::function<std::shared_ptr<FaucetState>()> state;
  std::function<const FaucetKeypairBytes*()> treasury_keypair;
  std::function<runtime::Task<std::optional<api::CanonicalAnchor>>()> anchor;
  std::function<bool()> database_ready;
  tx_fabric::SubmitTransactionHandler submit;
  std::function<std::uint64_t()> wall_millis;
};

// The node's: the environment, the built-in network, the process cells, the canonical anchor
// over the process chain, GLOBAL_DATABASE and `submit`.
FaucetRouteServices process_faucet_route_services(tx_fabric::SubmitTransactionHandler submit);

// Only the shipped development networks dispense.
bool is_development_network(std::string_view name);

runtime::Task<http::Response> handle_faucet_request(FaucetRequest request,
                                                    std::shared_ptr<const FaucetRouteServices> services);
http::Response faucet_stats_reply(const std::shared_ptr<FaucetState>& state);

// "POST /faucet/request" and "GET /faucet/stats".
void add_faucet_route_handlers(std::map<std::string, http::Handler>& handlers,
                               std::shared_ptr<const FaucetRouteServices> services);

}  // namespace velta::faucet
