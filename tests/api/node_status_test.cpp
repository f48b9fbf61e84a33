#include "api/node_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json status(const StatusSources& sources) {
  StatusTimeouts t;
  t.lock = std::chrono::milliseconds(30);
  t.peer_snapshot = std::chrono::milliseconds(30);
  return json::parse(runtime::run_to_completion(build_node_status_document(sources, t)));
}

TEST(NodeStatus, AllLocksFree) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    blockchain::Block tip = test::body_block(6, 480);
    tip.state_root = "root";
    g->chain = {test::body_block(5, 470), tip};
    g->current_slot = 490;
    g->finalized_slot = 470;
    g->latest_block_hash = "tiphash";
    g->balances = {{"a", 1'000}, {"b", 0}};
    g->processed_transactions = 12;
  }
  w.finalize(500, "f500");
  const json doc = status(w.status_sources());
  const json& chain = doc["blockchain"];
  EXPECT_EQ(chain["current_slot"], 490);
  EXPECT_EQ(chain["last_block_slot"], 480);
  EXPECT_EQ(chain["finalized_slot"], 480);
  EXPECT_EQ(chain["block_height"], 6);
  EXPECT_EQ(chain["state_root"], "root");
  EXPECT_EQ(chain["recent_blockhash"], "tiphash");
  EXPECT_EQ(chain["total_supply"], kStatusTotalSupply);
  EXPECT_EQ(chain["burned_supply"], kStatusTotalSupply - 1'000);
  EXPECT_EQ(chain["circulating_supply"], 1'000);
  EXPECT_EQ(chain["total_transactions"], 12);
  EXPECT_EQ(doc["node"]["leader_slot"], 490);
  EXPECT_EQ(doc["node"]["leader_strategy"], "unknown");
  EXPECT_FALSE(doc["node"].contains("status_warnings"));
  EXPECT_EQ(doc["network"], json({{"connected_peers", 0},
                                  {"genesis_hash", std::string(64, 'e')},
                                  {"network_id", "velta-mainnet"},
                                  {"node_version", "1.0.0"}}));
  EXPECT_EQ(cached_block_height(), 6u);
}

TEST(NodeStatus, BusyLocksGiveWarningsInStageOrder) {
  test::ApiWorld w;
  store_cached_block_height(55);
  auto chain_writer = w.chain->try_write();
  auto engine_writer = w.engine->try_write();
  test_support::CapturedLog log;
  StatusSources s = w.status_sources();
  s.peer_snapshot = []() -> runtime::Task<std::optional<PeerSnapshotView>> {
    co_await runtime::sleep_until(runtime::Clock::now() + std::chrono::seconds(5));  // a cache that never answers in time
    co_return std::nullopt;
  };
  const json doc = status(s);
  EXPECT_EQ(doc["node"]["status_warnings"],
            json::array({"blockchain_lock_timeout", "vornic_lock_timeout", "peer_snapshot_timeout"}));
  EXPECT_EQ(doc["blockchain"]["block_height"], 55);
  EXPECT_EQ(doc["blockchain"]["recent_blockhash"], std::string(64, '0'));
  EXPECT_EQ(doc["blockchain"]["total_supply"], 0);
  EXPECT_EQ(doc["blockchain"]["state_root"], "unknown");
  EXPECT_EQ(doc["node"]["leader_identity"], nullptr);
  EXPECT_EQ(doc["node"]["leader_designated_index"], nullptr);
  EXPECT_EQ(doc["node"]["leader_strategy"], "unknown");
  EXPECT_EQ(doc["node"]["leader_total_validators"], 0);
  EXPECT_EQ(log.count("[/blockchain/status] Timed out acquiring blockchain state lock"), 1u);
  EXPECT_EQ(log.count("[/blockchain/status] Returning cached fallback snapshot"), 1u);
  EXPECT_EQ(log.count("[/blockchain/status] Timed out acquiring Vornic BFT read lock"), 1u);
  EXPECT_EQ(cached_block_height(), 55u);
}

TEST(NodeStatus, EngineSlotAndTheInstalledLeaderSelection) {
  test::ApiWorld w;
  (*w.chain->try_write())->current_slot = 40;
  {
    auto& engine = const_cast<vornic::VornicBft&>(**w.engine->try_read());
    engine.current_slot->store(50);
    (*engine.validator_set->try_write())->validators.resize(3);
  }
  ASSERT_TRUE(set_status_leader_selector([](std::uint64_t slot, const std::vector<genesis::ValidatorInfo>& list) {
    return LeaderDecision{"leader" + std::to_string(slot), "RoundRobin", list.size(), 1, std::nullopt, false};
  }));
  const json node = status(w.status_sources())["node"];
  EXPECT_EQ(node["leader_slot"], 50);
  EXPECT_EQ(node["leader_identity"], "leader50");
  EXPECT_EQ(node["leader_strategy"], "RoundRobin");
  EXPECT_EQ(node["leader_total_validators"], 3);
  EXPECT_EQ(node["leader_eligible_count"], 3);
  EXPECT_EQ(node["leader_designated_index"], 1);
  EXPECT_EQ(node["leader_my_index"], nullptr);
  EXPECT_EQ(status(w.status_sources())["blockchain"]["current_slot"], 50);
}

TEST(NodeStatus, RoleFields) {
  test_support::ScopedEnv env{{"NODE_TYPE", std::nullopt}, {"VELTA_NO_VOTING", std::nullopt},
                              {"VELTA_DISABLE_VOTING", std::nullopt}, {"VELTA_RPC_OBSERVER", std::nullopt},
                              {"VALIDATOR_SELF_STAKE", std::nullopt}};
  test::ApiWorld w;
  w.config.is_validator = true;
  w.config.disable_consensus = true;
  StatusSources s = w.status_sources();
  s.registered_stake = [](const std::string&) { return std::uint64_t{5'000'000'000}; };
  s.vote_gate = [] { return true; };
  json node = status(s)["node"];
  EXPECT_EQ(node["is_validator"], false);
  EXPECT_EQ(node["is_validator_runtime"], false);
  EXPECT_EQ(node["is_voting_validator"], false);
  EXPECT_EQ(node["is_validator_config"], true);
  EXPECT_EQ(node["node_role"], "validator");
  EXPECT_EQ(node["local_consensus_weight"], 5'000'000'000u);

  w.config.disable_consensus = false;
  w.config.node_role = "rpc";
  node = status(s)["node"];
  EXPECT_EQ(node["raw_node_role"], "rpc");
  EXPECT_EQ(node["effective_node_role"], "rpc");
  EXPECT_EQ(node["is_rpc_observer"], true);
}

}  // namespace
}  // namespace velta::api
