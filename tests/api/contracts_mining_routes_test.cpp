#include "api/contracts_mining_routes.hpp"

#include <gtest/gtest.h>

#include "query_support.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;

TEST(ContractsRoute, KeysInOrderNonUtf8Skipped) {
  test::ApiWorld w;
  EXPECT_EQ(test::run(handle_contracts(w.query_sources())).body, R"({"contracts":[],"total":0})");  // no database
  test::QueryStores stores;
  w.database = stores.database;
  EXPECT_EQ(test::run(handle_contracts(w.query_sources())).body, R"({"contracts":[],"total":0})");
  storage::Store& db = stores.database->db();
  const auto cf = db.cf(storage::CONTRACTS_CF);
  for (std::string_view key : {"contract-b", "contract-a"}) {
    ASSERT_TRUE(db.put(cf, storage::as_bytes(key), storage::as_bytes("code")));
  }
  const std::uint8_t bad[] = {0xff, 0xfe};
  ASSERT_TRUE(db.put(cf, ByteView(bad), storage::as_bytes("code")));
  EXPECT_EQ(test::run(handle_contracts(w.query_sources())).body,
            R"({"contracts":["contract-a","contract-b"],"total":2})");
}

TEST(MiningRoute, LatestBlockValueTreeOrNull) {
  test::ApiWorld w;
  (*w.chain->try_write())->current_slot = 42;
  const auto pending = [] { return std::uint64_t{3}; };
  const LatestBlockRead none = [] { return Result<std::optional<blockchain::Block>>(); };
  EXPECT_EQ(test::run(handle_mining_status(w.query_sources(), none, pending)).body,
            R"({"current_slot":42,"latest_block":null,"pipeline_size":3})");
  const LatestBlockRead failing = [] { return Result<std::optional<blockchain::Block>>(Err(std::string("boom"))); };
  EXPECT_EQ(body_json(test::run(handle_mining_status(w.query_sources(), failing, {})))["latest_block"], nullptr);

  blockchain::Block b = test::body_block(4, 40);
  b.validator = "the-validator";
  b.leader_pubkey = "the-leader";
  b.vrf_proof = Bytes{1, 2};
  const LatestBlockRead one = [b] { return Result<std::optional<blockchain::Block>>(std::optional(b)); };
  const json doc = body_json(test::run(handle_mining_status(w.query_sources(), one, {})));
  const json& block = doc["latest_block"];
  EXPECT_EQ(block.size(), 19u);
  EXPECT_EQ(block["validator"], "the-validator");
  EXPECT_EQ(block["leader_pubkey"], "the-leader");
  EXPECT_EQ(block["vrf_proof"], json({1, 2}));
  EXPECT_EQ(block["index"], 4);
  EXPECT_EQ(doc["pipeline_size"], 0);
  b.vrf_proof.reset();
  EXPECT_EQ(block_value_tree(b)["vrf_proof"], nullptr);
}

TEST(ContractsMiningRoutes, FurtherSegmentsAreAccepted) {
  test::ApiWorld w;
  std::map<std::string, http::Handler> handlers;
  add_contracts_mining_handlers(handlers, w.query_sources(), [] { return Result<std::optional<blockchain::Block>>(); },
                                {});
  const test::StandInTree tree(std::move(handlers));
  for (const char* path : {"/contracts", "/contracts/x", "/mining", "/mining/anything", "/mining_status/x"}) {
    EXPECT_EQ(tree.answer("GET", path).status, 200) << path;
  }
}

}  // namespace
}  // namespace velta::api
