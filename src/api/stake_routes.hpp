#pragma once
// The staking read routes over the `stakes` family of the main database:
//   GET /api/stake/info?delegator=&validator=   one delegation, a delegator's summary, or a
//                                               validator's total and activation queue;
//   GET /api/stake/delegations?delegator=       a delegator's delegations;
//   GET /api/stake/validators                   the stored validator totals, then the genesis
//                                               validators without one;
//   GET /api/stake/epoch                        where the current slot stands in its epoch.
// Store reads run on the blocking pool; the prefix walks seek to their prefix and stop at its
// end. The current slot is the chain's, waited for at most 2 s, else the slot manager's, else 0.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/chain_sources.hpp"
#include "genesis/genesis.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::api {

inline constexpr auto kStakeSlotLockWait = std::chrono::seconds(2);

struct StakeRouteSources {
  ChainSources chain;
  std::function<std::shared_ptr<storage::Database>()> database;
  // The built-in genesis validators, in list order.
  std::function<std::vector<genesis::GenesisValidator>()> genesis_validators;

  static StakeRouteSources process();
};

// The blocking reads (each returns the route's JSON value).
nlohmann::json stake_validator_info(const storage::Database& db, const std::string& validator, std::uint64_t epoch,
                                    std::uint64_t slot);
nlohmann::json stake_delegator_info(const storage::Database& db, const std::string& validator,
                                    const std::string& delegator, std::uint64_t epoch, std::uint64_t slot);
nlohmann::json stake_delegations(const storage::Database& db, const std::string& delegator);
nlohmann::json stake_validator_totals(const storage::Database& db,
                                      const std::vector<genesis::GenesisValidator>& genesis_validators);

runtime::Task<http::Response> handle_stake_info(StakeRouteSources sources, std::string query);
runtime::Task<http::Response> handle_stake_delegations(StakeRouteSources sources, std::string query);
runtime::Task<http::Response> handle_stake_validators(StakeRouteSources sources);
runtime::Task<http::Response> handle_stake_epoch(StakeRouteSources sources);

// Adds the four routes; keeps a handler already given.
void add_stake_route_handlers(std::map<std::string, http::Handler>& handlers, StakeRouteSources sources);

}  // namespace velta::api
