// The chain information, block, ledger, production and API status documents of a running
// devnet validator, and the enterprise administrator token kept out of the programs it starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blockchain/block_json.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::json_u64;
using test_support::kNoProductionWaits;
using BlockDocumentsProcess = test_support::NodeProcessFixture;

TEST_F(BlockDocumentsProcess, LoneValidatorServesItsBlocksAndHidesTheAdminToken) {
  // A `df` in front of the real one records the environment the node hands its children.
  const auto bin = dir_ / "bin";
  const auto env_dump = dir_ / "df-env.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "df");
    script << "#!/bin/sh\nenv > '" << env_dump.string() << ".tmp' && mv '" << env_dump.string() << ".tmp' '"
           << env_dump.string() << "'\nexec /usr/bin/df \"$@\"\n";
  }
  ::chmod((bin / "df").c_str(), 0755);

  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"ENTERPRISE_ADMIN_TOKEN=process-admin-token", "PATH=" + bin.string() + ":/usr/bin:/bin",
                           "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", kNoProductionWaits[0],
                           kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(wait_until(pid, [&] { return std::filesystem::exists(env_dump); })) << log_text();
  const std::string child_env = test_support::read_file(env_dump);
  EXPECT_NE(child_env.find("VELTA_ALLOW_PLAINTEXT_KEYS=1"), std::string::npos) << child_env;
  EXPECT_EQ(child_env.find("ENTERPRISE_ADMIN_TOKEN"), std::string::npos) << child_env;
  EXPECT_EQ(child_env.find("process-admin-token"), std::string::npos);

  // The chain information follows the advancing chain.
  std::optional<nlohmann::json> info;
  ASSERT_TRUE(wait_until(pid, [&] { return (info = get_json("/blockchain/info")) && json_u64(*info, "block_height") >= 3; }))
      << log_text();
  EXPECT_EQ((*info)["chain_id"], "velta-mainnet");
  EXPECT_EQ((*info)["block_time"].get<double>(), 0.4);
  const std::uint64_t first_slot = json_u64(*info, "last_block_slot");
  ASSERT_TRUE(wait_until(pid, [&] {
    auto later = get_json("/blockchain/info");
    return later && json_u64(*later, "last_block_slot") > first_slot;
  })) << log_text();

  std::optional<nlohmann::json> latest;
  ASSERT_TRUE(wait_until(pid, [&] {
    return (latest = get_json("/blocks/latest")) && json_u64(*latest, "slot") > first_slot;
  })) << log_text();
  EXPECT_EQ((*latest)["block_time"].get<double>(), 0.2);
  const std::uint64_t height = json_u64(*latest, "block_height");

  // A recent block by its height, from memory; on one chain a height names one block, unless
  // an older block sits at that slot (the older is answered then).
  auto by_number = get_json("/blocks/" + std::to_string(height));
  ASSERT_TRUE(by_number) << log_text();
  EXPECT_EQ((*by_number)["source"], "memory");
  if (json_u64(*by_number, "block_height") == height) {
    EXPECT_EQ((*by_number)["hash"], (*latest)["hash"]);
  } else {
    EXPECT_EQ(json_u64(*by_number, "slot"), height);
  }

  // The newest stored block in its typed form (the ledger's latest-block record, which may lag
  // the in-memory chain), as /latest-block answers it for any method.
  network::testing::HttpClient client(http_port());
  auto typed = client.request("GET", "/block/latest");
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->status, 200) << typed->body;
  auto block = blockchain::deserialize_block_json(std::string_view(typed->body));
  ASSERT_TRUE(block) << typed->body;
  EXPECT_GE(block->index, 1u);
  EXPECT_EQ(typed->body, blockchain::serialize_block_json(*block));
  network::testing::HttpClient post(http_port());
  auto posted = post.request("POST", "/latest-block");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_TRUE(blockchain::deserialize_block_json(std::string_view(posted->body))) << posted->body;

  auto status = get_json("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 11u);
  EXPECT_EQ((*status)["api_version"], "2.0.0");
  EXPECT_EQ((*status)["documentation_url"], "/api/routes");

  // The ledger documents of a lone node: no peers.
  auto network = get_json("/ledger/network");
  ASSERT_TRUE(network) << log_text();
  EXPECT_EQ((*network)["network_topology"]["network_health"]["status"], "standalone");
  EXPECT_EQ((*network)["network_topology"]["peer_summary"]["total_peers"], 0);
  auto ledger = get_json("/ledger/info");
  ASSERT_TRUE(ledger) << log_text();
  EXPECT_EQ((*ledger)["consensus_info"]["consensus_threshold"], 1);
  EXPECT_GT(json_u64((*ledger)["blockchain_state"], "current_slot"), 0u);

  // The ledger summary and the production loop's status.
  auto supply = get_json("/ledger/supply");
  ASSERT_TRUE(supply) << log_text();
  EXPECT_GT(json_u64(*supply, "circulating_supply"), 0u);
  EXPECT_EQ(json_u64(*supply, "total_supply"),
            json_u64(*supply, "circulating_supply") + json_u64(*supply, "burned_supply"));
  auto statistics = get_json("/ledger/statistics");
  ASSERT_TRUE(statistics) << log_text();
  EXPECT_EQ((*statistics)["ledger_health"]["status"], "healthy");
  auto production = get_json("/production/status");
  ASSERT_TRUE(production) << log_text();
  EXPECT_EQ((*production)["loop_alive"], true);
  EXPECT_EQ((*production)["is_leader"], true);
  const std::uint64_t produced = json_u64(*production, "blocks_produced");
  EXPECT_TRUE(wait_until(pid, [&] {
    auto later = get_json("/production/status");
    return later && json_u64(*later, "blocks_produced") > produced;
  })) << log_text();
}

}  // namespace
}  // namespace velta::startup
