#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/vote_gate.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_init.hpp"
#include "netparams/network.hpp"
#include "node/config_json.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "sync/sync_lease.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"

namespace velta::consensus {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

std::shared_ptr<storage::Database> open_database(const TempDir& dir) {
  return storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
}

std::string le8(std::uint64_t v) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return bytes;
}

void put_total(storage::Database& db, const std::string& id, std::string_view value) {
  ASSERT_TRUE(db.db().put(db.db().cf(storage::STAKE_CF), std::string(storage::STAKE_TOTAL_PREFIX) + id, value));
}

node::NodeConfig validator_config() {
  node::NodeConfig config;
  config.is_validator = true;
  config.node_role = "  Validator ";
  return config;
}

struct GateCase {
  const char* name;
  std::function<void(node::NodeConfig&, VoteGateSources&)> edit;
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
  bool open;
};

TEST(VoteGate, EachStepClosesTheGate) {
  const std::vector<GateCase> cases = {
      {"open", {}, {}, true},
      {"role rpc", [](auto& c, auto&) { c.node_role = "rpc"; }, {}, false},
      {"no role, validator flag", [](auto& c, auto&) { c.node_role.reset(); }, {}, true},
      {"no role, not a validator", [](auto& c, auto&) { c.node_role.reset(), c.is_validator = false; }, {}, false},
      {"voting off by the operator", {}, {{"VELTA_NO_VOTING", "yes"}}, false},
      {"voting switch misspelt", {}, {{"VELTA_DISABLE_VOTING", "True"}}, true},
      {"self stake 0", {}, {{"VALIDATOR_SELF_STAKE", "+0"}}, false},
      {"voting off with consensus off too", [](auto& c, auto&) { c.disable_consensus = true; },
       {{"VELTA_RPC_OBSERVER", "1"}}, false},
      {"consensus disabled", [](auto& c, auto&) { c.disable_consensus = true; }, {}, false},
      {"recovery mode", [](auto&, auto& s) { s.recovery_mode = [] { return true; }; }, {}, false},
      {"account state untrusted", [](auto&, auto& s) { s.account_state_untrusted = [] { return true; }; }, {}, false},
      {"catch-up owns live slots", [](auto&, auto& s) { s.catch_up_owns_live_slots = [] { return true; }; }, {}, false},
      {"65 behind without a lease", [](auto&, auto& s) { s.blocks_behind = [] { return 65; }; }, {}, true},
      {"65 behind with a lease",
       [](auto&, auto& s) {
         s.blocks_behind = [] { return 65; };
         s.sync_lease_active = [] { return true; };
       },
       {}, false},
      {"64 behind with a lease",
       [](auto&, auto& s) {
         s.blocks_behind = [] { return 64; };
         s.sync_lease_active = [] { return true; };
       },
       {}, true},
      {"limit +100",
       [](auto&, auto& s) {
         s.blocks_behind = [] { return 65; };
         s.sync_lease_active = [] { return true; };
       },
       {{kVoteGateMaxBlocksBehindVar, "+100"}}, true},
      {"limit with a blank is the default",
       [](auto&, auto& s) {
         s.blocks_behind = [] { return 65; };
         s.sync_lease_active = [] { return true; };
       },
       {{kVoteGateMaxBlocksBehindVar, " 100"}}, false},
      {"no registered stake", [](auto&, auto& s) { s.own_stake = [] { return 0; }; }, {}, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VELTA_NO_VOTING", std::nullopt},
                   {"VELTA_DISABLE_VOTING", std::nullopt},
                   {"VELTA_RPC_OBSERVER", std::nullopt},
                   {"VALIDATOR_SELF_STAKE", std::nullopt},
                   {kVoteGateMaxBlocksBehindVar, std::nullopt}});
    for (const auto& [name, value] : c.env) env.set(name, value);
    node::NodeConfig config = validator_config();
    bool stake_asked = false;
    VoteGateSources sources{[&]() -> const node::NodeConfig& { return config; },
                            [] { return false; },
                            [] { return false; },
                            [] { return std::uint64_t{0}; },
                            [] { return false; },
                            [] { return false; },
                            [&] {
                              stake_asked = true;
                              return std::uint64_t{5};
                            }};
    if (c.edit) c.edit(config, sources);
    EXPECT_EQ(vote_gate_open(sources), c.open) << c.name;
    if (!c.open && std::string_view(c.name) != "no registered stake") {
      EXPECT_FALSE(stake_asked) << c.name;
    }
  }
}

TEST(VoteGate, TheProcessSourcesSeeTheSyncLease) {
  const VoteGateSources sources = process_vote_gate_sources();
  sync::release_sync_lease(sync::sync_lease_generation());
  EXPECT_FALSE(sources.sync_lease_active());
  auto token = sync::acquire_sync_lease();
  ASSERT_TRUE(token);
  EXPECT_TRUE(sources.sync_lease_active());
  sync::release_sync_lease(*token);
  EXPECT_FALSE(sources.sync_lease_active());
}

TEST(VoteGate, RecoveryModeIsReadOnceWithExactSpellings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the switch is read once
  struct Case {
    const char* value;
    int exit_code;
  };
  for (const Case c : {Case{"yes", 1}, Case{"on", 0}, Case{" 1", 0}, Case{"TRUE", 1}}) {
    EXPECT_EXIT(
        {
          ::setenv("VELTA_RECOVERY_MODE", c.value, 1);
          const bool first = process_vote_gate_sources().recovery_mode();
          ::setenv("VELTA_RECOVERY_MODE", first ? "no" : "yes", 1);
          std::exit(process_vote_gate_sources().recovery_mode() == first ? (first ? 1 : 0) : 2);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << c.value;
  }
}

TEST(VoteGate, EffectiveNodeType) {
  struct Case {
    const char* role;
    bool is_validator, disable_consensus;
    std::optional<std::string> self_stake;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"validator", true, false, "0", "rpc_validator_observer"},
      {"validator", true, false, "000", "rpc_validator_observer"},
      {"validator", true, false, "+0", "rpc_validator_observer"},
      {"validator", true, false, " 0", "validator"},
      {"validator", true, false, "0.0", "validator"},
      {"validator", true, false, "", "validator"},
      {"validator", true, false, "18446744073709551616", "validator"},
      {"validator", true, false, "-0", "validator"},
      {"validator", true, true, "0", "validator"},
      {"validator", false, false, "000", "validator"},
      {" Archive ", true, false, "0", "archive"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VALIDATOR_SELF_STAKE", c.self_stake);
    node::NodeConfig config;
    config.node_role = c.role;
    config.is_validator = c.is_validator;
    config.disable_consensus = c.disable_consensus;
    EXPECT_EQ(effective_node_type(config), c.expected) << c.role << " " << c.self_stake.value_or("-");
  }
}

TEST(VoteGate, EffectiveNodeTypeReadsNodeTypeAndTheVotingSwitches) {
  node::NodeConfig config;
  config.is_validator = true;
  const struct {
    std::optional<std::string> node_type;
    std::optional<std::string> no_voting;
    std::string expected;
  } cases[] = {
      {std::nullopt, "True", "validator"},
      {std::nullopt, "y", "validator"},
      {std::nullopt, "TRUE", "rpc_validator_observer"},
      {std::nullopt, "yes", "rpc_validator_observer"},
      {std::nullopt, "1", "rpc_validator_observer"},
      {"", "1", "fullnode"},
      {"rpc", std::nullopt, "rpc"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"NODE_TYPE", c.node_type}, {"VELTA_NO_VOTING", c.no_voting}, {"VALIDATOR_SELF_STAKE", std::nullopt}};
    EXPECT_EQ(effective_node_type(config), c.expected) << c.node_type.value_or("-") << " " << c.no_voting.value_or("-");
  }
}

TEST(VoteGate, StoredStakeTakesTheFirstSourceThatKnowsTheNode) {
  TempDir dir("velta-gate");
  auto db = open_database(dir);
  const auto& genesis = netparams::built_in_network().stake_table.front();
  const std::string genesis_key(genesis.pubkey);
  node::NodeConfig config;
  config.validator_discovery = node::ValidatorDiscoveryConfig{};
  config.validator_discovery->bootstrap_validators = {{"discovered", 30, {}, {}}, {"both", 31, {}, {}}};
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{{"bootstrap", 40, {}}, {"both", 41, {}}};
  put_total(*db, "stored", le8(50));
  put_total(*db, "small", le8(5));
  put_total(*db, "discovered", std::string("\x01\x02\x03\x04", 4));  // not 8 bytes: next source
  put_total(*db, genesis_key, le8(0));

  struct Case {
    std::string id;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {{"stored", 50}, {"small", 0},   {"discovered", 30}, {"both", 31},
                                   {"bootstrap", 40}, {"nobody", 0}, {genesis_key, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(stored_validator_total_stake(db.get(), config, c.id, 10), c.expected) << c.id;
  }
  EXPECT_EQ(stored_validator_total_stake(nullptr, config, genesis_key, 10), genesis.stake);
  EXPECT_EQ(stored_validator_total_stake(nullptr, config, "stored", 10), 0u);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shipped devnet configuration names no node id, so the node id is the key pair's base58
// key, the key genesis records the validator's stake under: a lone devnet validator votes.
TEST(VoteGate, DevnetValidatorFindsItsGenesisStakeUnderItsNodeId) {
  ScopedEnv env({{"VELTA_ALLOW_PLAINTEXT_KEYS", "1"}, {"TARGET_NODE_ID", std::nullopt}, {"NODE_ID", std::nullopt}});
  auto config = node::read_node_config_json(read_text(fs::path(VELTA_SOURCE_DIR) / "config" / "devnet.json")).value();
  ASSERT_FALSE(config.node_id.has_value());
  config.identity->keypair_path = (fs::path(VELTA_SOURCE_DIR) / config.identity->keypair_path.value()).string();
  util::SetOnce<node::NodeConfig> loaded{"TEST_CONFIG"};
  loaded.set(config);
  node::NodeIdentity identity(loaded);
  node::NodeIdSource ids(loaded, identity);
  const std::string node_id = ids.get_node_id();

  TempDir dir("velta-gate");
  auto db = open_database(dir);
  ASSERT_TRUE(genesis::genesis_one_time_init(*db, *genesis::embedded_genesis_manifest()));
  const std::uint64_t stake = stored_validator_total_stake(db.get(), config, node_id, 1'000'000'000);
  EXPECT_GT(stake, 0u) << node_id;

  VoteGateSources sources = process_vote_gate_sources();
  sources.config = [&]() -> const node::NodeConfig& { return config; };
  sources.recovery_mode = [] { return false; };
  sources.own_stake = [&] { return stake; };
  EXPECT_TRUE(vote_gate_open(sources));
}

TEST(VoteGate, Localnet3ConfigurationsNameNoNodeIdAndHoldGenesisKeys) {
  const fs::path root(VELTA_SOURCE_DIR);
  const auto genesis = nlohmann::json::parse(read_text(root / "config" / "networks" / "localnet3" / "genesis.json"));
  for (int i = 1; i <= 3; ++i) {
    auto config = node::read_node_config_json(read_text(root / "config" / fmt::format("localnet3-validator{}.json", i)));
    ASSERT_TRUE(config) << i;
    EXPECT_FALSE(config->node_id.has_value()) << i;
    const auto key = nlohmann::json::parse(read_text(root / config->identity->keypair_path.value()));
    bool listed = false;
    for (const auto& v : genesis["validators"]) {
      listed = listed || (v["pubkey"] == key["public_key"] && v["stake"].get<std::uint64_t>() >= 1'000'000'000);
    }
    EXPECT_TRUE(listed) << i;
  }
}

TEST(VoteGateGuards, FullBlockRequestsOncePerFiveSeconds) {
  util::FakeMonotonicClock clock(util::MonotonicClock::time_point(std::chrono::hours(1)));
  util::ScopedMonotonicClock installed(clock);
  EXPECT_TRUE(full_block_request_due("hash-a"));
  EXPECT_FALSE(full_block_request_due("hash-a"));
  EXPECT_TRUE(full_block_request_due("hash-b"));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(full_block_request_due("hash-a"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(full_block_request_due("hash-a"));
}

TEST(VoteGateGuards, OneSlotBroadcastWarningPerFiveSeconds) {
  util::FakeWallClock clock;
  clock.set_unix_millis(1'700'000'000'000);
  util::ScopedWallClock installed(clock);
  SlotBroadcastWarnGate gate;
  constexpr int kCallers = 8;
  std::atomic<int> granted{0};
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      granted += gate.due() ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(granted.load(), 1);
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(gate.due());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(gate.due());
}

TEST(VoteGateGuards, MinimumStakeOfAValidatorEntry) {
  struct Entry {
    std::uint64_t stake;
  };
  EXPECT_FALSE(meets_min_validator_stake(Entry{0}));
  EXPECT_TRUE(meets_min_validator_stake(Entry{UINT64_MAX}));
}

}  // namespace
}  // namespace velta::consensus
