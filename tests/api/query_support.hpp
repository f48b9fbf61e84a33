#pragma once
// A main database (and a ledger database on demand) in a fresh temporary folder for the
// query-route tests, with helpers to store blocks and read replies.
#include <gtest/gtest.h>

#include <memory>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "blockchain/block_compact.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "network/node_routes.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"

namespace velta::api::test {

struct QueryStores {
  test_support::TempDir dir{"velta-api-query", test_support::TempDir::Place::shm_if_writable};
  std::shared_ptr<storage::Database> database =
      storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();

  std::shared_ptr<storage::DaridArozer> open_ledger() {
    auto store = storage::Store::open((dir.path() / "ledger").string(), storage::MAIN_COLUMN_FAMILIES);
    return std::make_shared<storage::DaridArozer>(*store);
  }
};

// Stores `block` under be8(key) (its index by default) in `blocks` of `db`.
inline void store_block(storage::Store& db, const blockchain::Block& block, std::optional<std::uint64_t> key = {}) {
  auto bytes = blockchain::encode_block_record(block);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(db.put(db.cf(storage::BLOCKS_CF), storage::be8(key.value_or(block.index)), *bytes));
}

// A linked run of body blocks: index i at slot `slot0 + i`, each naming the one before.
inline std::vector<blockchain::Block> linked_blocks(std::uint64_t count, std::uint64_t slot0 = 0) {
  std::vector<blockchain::Block> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    blockchain::Block b = body_block(i, slot0 + i);
    b.previous_hash = i == 0 ? std::string(64, '0') : out.back().hash;
    out.push_back(std::move(b));
  }
  return out;
}

template <class T>
T run(runtime::Task<T> task) {
  return runtime::run_to_completion(std::move(task));
}

inline nlohmann::json body_json(const http::Response& r) { return nlohmann::json::parse(r.body); }

// The node route tree's paths and methods over the handlers given, answered in-process.
struct StandInTree {
  std::map<std::string, http::Handler> handlers;
  http::RouteSet set;

  explicit StandInTree(std::map<std::string, http::Handler> given) : handlers(std::move(given)) {
    network::NodeRouteInputs inputs;
    inputs.handlers = handlers;
    set.routes = network::node_route_stand_ins(inputs, [this](const std::string& key) {
      auto it = handlers.find(key);
      return it == handlers.end() ? http::Handler() : it->second;
    });
  }

  // The handler's reply, or the server's reply to the refusal when no route takes it.
  http::Response answer(const std::string& method, const std::string& path) const {
    http::Request req;
    req.method = method;
    req.path = path;
    const http::Match m = http::match_head(set, req);
    if (m.route == nullptr) return http::reply_for_rejection(set, m.rejection);
    return run(m.route->handler(req, m.params));
  }
};

}  // namespace velta::api::test
