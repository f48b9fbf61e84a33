#include "startup/node_services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "http/routes.hpp"
#include "blockchain/state/state_flags.hpp"
#include "runtime/testing.hpp"
#include "startup/production/pre_slot_gates.hpp"
#include "vornic/engine/quorum.hpp"

namespace velta::startup {
namespace {

// What the early server answers for one request.
http::Response starting_reply(const http::RouteSet& set, const std::string& method, const std::string& path) {
  http::Request request;
  request.method = method;
  request.target = path;
  request.path = path;
  const http::Match match = http::match_head(set, request);
  if (match.route == nullptr) return http::reply_for_rejection(set, match.rejection);
  return runtime::run_to_completion(match.route->handler(request, match.params));
}

TEST(StartingHttpRoutes, TheFullServersRoutesAnswer503UntilItTakesOver) {
  const std::string state_unavailable = R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})";
  const std::string submission_unavailable =
      R"({"code":"SUBMISSION_UNAVAILABLE","message":"transaction admission is not running","status":"error"})";
  const struct {
    const char* method;
    const char* path;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/health", 503, state_unavailable},
      {"GET", "/api/health", 503, state_unavailable},
      {"POST", "/transactions/submit", 503, submission_unavailable},
      {"GET", "/block/12", 503, state_unavailable},
      {"GET", "/api/chain_info", 503, state_unavailable},
      {"GET", "/metrics", 200, ""},
      {"GET", "/no/such/route", 404, R"({"error":"Not Found"})"},
  };
  const http::RouteSet set = starting_http_routes();
  for (const auto& c : cases) {
    const http::Response reply = starting_reply(set, c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(c.body)) << c.method << " " << c.path;
    }
  }
}

// This node's own proposal heads fork choice but is not committed yet: the next led slot waits
// for it instead of building a sibling on the finalized block.
TEST(NodeProductionDeps, ParentSelectionSeesTheConsensusManagersBestTip) {
  const std::string finalized(64, 'a');
  const std::string staged(64, 'b');
  auto chain = std::make_shared<blockchain::ChainLock>();
  {
    auto g = runtime::run_to_completion(chain->write());
    blockchain::Block tip;
    tip.hash = finalized;
    tip.slot = 10;
    tip.index = 10;
    g->index_block_hash(tip.hash, tip.index);
    g->chain.push_back(tip);
    g->latest_block_hash = tip.hash;
    g->finalized_slot = 10;
    g->finalized_hashes[10] = finalized;
  }
  consensus::ConsensusManager manager({}, finalized, 1);
  ASSERT_TRUE(manager.consensus_add_block(staged, finalized, 11));
  ASSERT_EQ(manager.fork_choice.head_hash(), staged);
  consensus::consensus_registry().set_global_consensus_manager(consensus::make_manager_handle(std::move(manager)));

  ProductionBindings bindings;
  bindings.node_id = "leader";
  bindings.chain = chain;
  const auto deps = node_production_deps(bindings);
  const auto proposed = runtime::run_to_completion(deps.create_proposed_block_and_broadcast(12));
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error(),
            "Consensus best tip " + staged + " slot 11 missing locally after finalization - waiting for sync repair");
}

// A latched quorum checkpoint pauses production until the local chain holds it on its
// canonical path; then the gate clears the latch and the emergency request and passes.
TEST(NodeProductionDeps, EmergencyGatePassesOnceTheLatchedCheckpointIsCanonical) {
  const std::string genesis(64, '0');
  const std::string checkpoint(64, 'c');
  auto chain = std::make_shared<blockchain::ChainLock>();
  {
    auto g = runtime::run_to_completion(chain->write());
    blockchain::Block root;
    root.hash = genesis;
    root.poh = "poh";
    g->index_block_hash(root.hash, 0);
    g->chain.push_back(root);
    g->finalized_slot = 20;
  }
  while (auto held = vornic::pending_quorum_snapshot_fast_forward()) {
    vornic::clear_quorum_snapshot_fast_forward(held->slot, held->hash);
  }
  vornic::request_quorum_snapshot_fast_forward(20, checkpoint, 3, 3);
  blockchain::divergence_escape_hatch("test");
  ProductionBindings bindings;
  bindings.chain = chain;
  const auto deps = node_production_deps(bindings);

  EXPECT_EQ(runtime::run_to_completion(production::emergency_resync_gate(deps, 21)),
            production::GateVerdict::wait_then_skip);
  {
    auto g = runtime::run_to_completion(chain->write());
    blockchain::Block block;
    block.index = 1;
    block.slot = 20;
    block.hash = checkpoint;
    block.previous_hash = genesis;
    block.poh = "poh";
    g->index_block_hash(block.hash, 1);
    g->chain.push_back(block);
  }
  EXPECT_EQ(runtime::run_to_completion(production::emergency_resync_gate(deps, 21)), production::GateVerdict::pass);
  EXPECT_FALSE(vornic::pending_quorum_snapshot_fast_forward());
  EXPECT_FALSE(blockchain::is_emergency_resync_requested());
}

}  // namespace
}  // namespace velta::startup
