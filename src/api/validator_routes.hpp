#pragma once
// Validator listings:
//   GET /ledger/validators  the directory's validators (else the genesis validators) with
//                           this node always listed, and the consensus summary;
//   GET /validators/info    the vote-account summary of the current validator set;
//   GET /vote_accounts      every decodable vote account of the `vote_accounts` family
//                           (further path segments accepted; other methods refused).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "genesis/genesis.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "quellon/program_account.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "validator/directory.hpp"

namespace velta::api {

struct ValidatorRouteSources {
  // The directory's current set; nothing while no directory exists.
  std::function<validator::SharedSetLock()> validator_set;
  std::function<std::shared_ptr<storage::Database>()> database;
  std::function<std::vector<genesis::GenesisValidator>()> genesis_validators;
  std::function<std::string()> node_id;
  std::function<std::chrono::steady_clock::time_point()> steady_now;

  static ValidatorRouteSources process();
};

runtime::Task<http::Response> handle_network_validators(ValidatorRouteSources sources);
runtime::Task<http::Response> handle_validators_info(ValidatorRouteSources sources);
runtime::Task<http::Response> handle_vote_accounts(ValidatorRouteSources sources, std::string method);

// The credits of a stored vote-account record ("vote_account:{identity}" in the default
// family): the JSON object with each of its seven keys once, or the array of seven values.
std::optional<std::uint64_t> vote_record_credits(std::string_view text);
// The decodable vote accounts of the family in key order (blocking).
std::vector<quellon::VoteAccount> read_vote_accounts(const storage::Database& db);

// Adds "GET /ledger/validators", "GET /validators/info" and "ANY /vote_accounts"; keeps a
// handler already given.
void add_validator_route_handlers(std::map<std::string, http::Handler>& handlers, ValidatorRouteSources sources);

}  // namespace velta::api
