// A devnet validator: DeFi writes need an Admin key; a pool with liquidity and a swap is there
// again after a SIGTERM restart, and a swap made just before a SIGKILL is there too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "network/http_client.hpp"
#include "testing/node_process.hpp"

namespace velta::defi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using DefiProcess = test_support::NodeProcessFixture;

TEST_F(DefiProcess, PoolsSurviveCleanStopsAndKills) {
  const std::vector<std::string> env = {"API_KEYS=defi-admin", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes"};
  auto post = [&](const std::string& path, const json& body, bool keyed = true) {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", path,
                                std::string(keyed ? "x-api-key: defi-admin\r\n" : "") + "Content-Type: application/json\r\n",
                                body.dump());
    EXPECT_TRUE(reply);
    return reply.value_or(network::testing::HttpReply{});
  };
  auto boot = [&] {
    const pid_t pid = start({"--config", config_path()}, env);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(wait_until(pid, [&] { return get_json("/defi/stats").has_value(); })) << log_text();
    return pid;
  };
  const json swap_body = {{"pool_id", "p1"}, {"trader", "t"}, {"input_is_token_a", true},
                          {"input_amount", 10000}, {"min_output", 0}};

  pid_t pid = boot();
  const json create = {{"pool_id", "p1"}, {"token_a", "A"}, {"token_b", "B"}, {"fee_rate", 30}};
  EXPECT_EQ(post("/defi/pools", create, false).status, 401);
  EXPECT_EQ(post("/defi/pools", create).status, 201);
  EXPECT_EQ(post("/defi/liquidity/add", {{"pool_id", "p1"}, {"provider", "lp"}, {"amount_a", 1000000},
                                         {"amount_b", 2000000}})
                .status,
            200);
  auto quote = get_json("/defi/swap/quote?pool_id=p1&input_amount=10000");
  ASSERT_TRUE(quote);
  auto swapped = post("/defi/swap", swap_body);
  ASSERT_EQ(swapped.status, 200) << swapped.body;
  EXPECT_EQ(json::parse(swapped.body)["result"]["output_amount"], (*quote)["output_amount"]);
  const auto pool = get_json("/defi/pools/p1");
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)["pool"]["reserve_a"], 1010000);
  EXPECT_EQ((*pool)["pool"]["reserve_b"], 1980257);
  EXPECT_EQ((*get_json("/defi/stats"))["total_pools"], 1);

  auto [clean, took] = stop(pid, SIGTERM);
  EXPECT_NE(clean.output.find("DeFi state persisted to DB"), std::string::npos);
  pid = boot();
  EXPECT_EQ(get_json("/defi/pools/p1"), pool) << log_text();

  swapped = post("/defi/swap", swap_body);
  ASSERT_EQ(swapped.status, 200) << swapped.body;
  const auto after = get_json("/defi/pools/p1");
  stop(pid, SIGKILL);
  pid = boot();
  EXPECT_EQ(get_json("/defi/pools/p1"), after) << log_text();
  EXPECT_NE(after, pool);
  stop(pid, SIGTERM);
}

}  // namespace
}  // namespace velta::defi
