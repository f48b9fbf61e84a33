#include <gtest/gtest.h>

#include "defi/bridge.hpp"
#include "defi/exchange.hpp"
#include "runtime/runtime.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace velta::defi {
namespace {

using Kind = BridgeChain::Kind;

BridgeService enabled_bridge() {
  BridgeConfig c = BridgeConfig::default_config();
  c.enabled = true;
  c.tokens = {{"USDC", 100, 1'000, 25, true}, {"FEE", 1, kU128Max, 20'000, true}};
  return BridgeService(std::move(c));
}

TEST(Bridge, DefaultIsDisabled) {
  BridgeService bridge;
  EXPECT_EQ(bridge.bridge_deposit({Kind::Ethereum, {}}, "h", "s", "r", "USDC", 500).error().message,
            "Bridge is disabled");
  EXPECT_EQ(bridge.bridge_withdraw({Kind::Ethereum, {}}, "d", "s", "USDC", 500, "t").error().message,
            "Bridge is disabled");
}

TEST(Bridge, BoundsTable) {
  struct Case {
    u128 amount;
    std::string error;
  };
  const Case cases[] = {{100, ""}, {1'000, ""}, {99, "Amount 99 below minimum 100"},
                        {1'001, "Amount 1001 above maximum 1000"}};
  int n = 0;
  for (const auto& c : cases) {
    BridgeService bridge = enabled_bridge();
    auto d = bridge.bridge_deposit({Kind::Ethereum, {}}, "h" + std::to_string(n++), "s", "r", "USDC", c.amount);
    if (c.error.empty()) {
      EXPECT_TRUE(d);
    } else {
      EXPECT_EQ(d.error().message, c.error);
    }
  }
  BridgeService bridge = enabled_bridge();
  EXPECT_EQ(bridge.bridge_deposit({Kind::Ethereum, {}}, "h", "s", "r", "DAI", 500).error().message,
            "Unsupported token: DAI");
}

TEST(Bridge, DuplicatesChainsAndFees) {
  BridgeService bridge = enabled_bridge();
  auto first = bridge.bridge_deposit({Kind::Ethereum, {}}, "0xabc", "s", "r", "USDC", 500);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->required_confirmations, 12u);
  EXPECT_EQ(bridge.bridge_deposit({Kind::Ethereum, {}}, "0xabc", "s", "r", "USDC", 500).error().message,
            "Duplicate source transaction: 0xabc");
  auto other = bridge.bridge_deposit({Kind::BSC, {}}, "0xabc", "s", "r", "USDC", 500);
  ASSERT_TRUE(other);
  EXPECT_NE(other->deposit_id, first->deposit_id);
  EXPECT_EQ(bridge.bridge_deposit({Kind::Arbitrum, {}}, "a", "s", "r", "USDC", 500)->required_confirmations, 32u);
  EXPECT_EQ(bridge.bridge_deposit(BridgeChain::custom("Zeta"), "z", "s", "r", "USDC", 500)->required_confirmations,
            32u);
  EXPECT_TRUE(bridge.get_deposit(first->deposit_id));
  EXPECT_EQ(bridge.bridge_withdraw({Kind::Polygon, {}}, "d", "s", "USDC", 1'000, "t1")->fee, 2u);
  BridgeConfig c = BridgeConfig::default_config();
  c.enabled = true;
  c.tokens = {{"T", 1, kU128Max, 25, true}};
  BridgeService wide(std::move(c));
  EXPECT_EQ(wide.bridge_withdraw({Kind::Polygon, {}}, "d", "s", "T", 10'000, "t2")->fee, 25u);
  EXPECT_EQ(wide.bridge_withdraw({Kind::Polygon, {}}, "d", "s", "T", 1, "t3")->fee, 0u);
  EXPECT_EQ(bridge.bridge_withdraw({Kind::Polygon, {}}, "d", "s", "FEE", 10, "t4").error().message,
            "Arithmetic overflow in bridge withdrawal fee exceeds amount");
  EXPECT_EQ(bridge.bridge_withdraw({Kind::Polygon, {}}, "d", "s", "FEE", kU128Max, "t5").error().message,
            "Arithmetic overflow in bridge withdrawal fee calculation");
  const std::string json = bridge_deposit_json(*bridge.get_deposit(first->deposit_id));
  EXPECT_NE(json.find("\"source_chain\":\"Ethereum\""), std::string::npos);
  EXPECT_NE(json.find("\"status\":\"Pending\",\"created_at\":"), std::string::npos);
  EXPECT_NE(json.find("\"confirmed_at\":null"), std::string::npos);
}

struct ExchangeStore : ::testing::Test {
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    rt = std::move(*runtime::Runtime::create(o));
  }
  std::shared_ptr<storage::Store> open_store() {
    const std::string_view families[] = {"default", "indexes"};
    return storage::Store::open(dir.sub("db"), families).value();
  }
  static DefiBatchWriter direct(std::shared_ptr<storage::Store> store) {
    return [store](storage::WriteBatch batch) -> runtime::Task<Status> { co_return store->write(batch); };
  }
  test_support::TempDir dir{"velta-exchange"};
  std::unique_ptr<runtime::Runtime> rt;
};

TEST_F(ExchangeStore, WithdrawalsAndAddressesSurviveARebuild) {
  std::string id;
  {
    auto store = open_store();
    ExchangeService exchange({}, store, direct(store));
    auto low = rt->block_on(exchange.exchange_withdraw("VELTA", 999'999'999, "addr", std::nullopt));
    EXPECT_EQ(low.error().message, "Amount 999999999 below minimum withdrawal 1000000000");
    auto ok = rt->block_on(exchange.exchange_withdraw("VELTA", 1'000'000'000, "addr", std::string("m")));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->fee, 5'000'000u);
    auto big = rt->block_on(exchange.exchange_withdraw("VELTA", 2'000'000'000, "addr", std::nullopt));
    EXPECT_EQ(big->fee, 5'000'000u);
    id = ok->withdrawal_id;
    ASSERT_TRUE(rt->block_on(exchange.register_deposit_address("dep", "VELTA")));
    ASSERT_TRUE(rt->block_on(exchange.register_deposit_address("dep", "OTHER")));
    EXPECT_EQ(exchange.deposit_address_count(), 1u);
    EXPECT_EQ(exchange.deposit_address("dep")->chain, "velta-1");
  }
  auto store = open_store();
  ExchangeService again({}, store, direct(store));
  auto found = again.withdrawal(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->memo, std::optional<std::string>("m"));
  EXPECT_EQ(again.withdrawal_count(), 2u);
  EXPECT_EQ(again.pending_withdrawal_count(), 2u);
  EXPECT_EQ(again.deposit_address("dep")->asset, "OTHER");
  ExchangeConfig off;
  off.enabled = false;
  ExchangeService disabled(off);
  EXPECT_EQ(rt->block_on(disabled.register_deposit_address("a", "b")).error().message,
            "Exchange integration is disabled");
  EXPECT_EQ(deposit_address_json(DepositAddress{"a", std::nullopt, "V", "velta-1", 5}),
            R"({"address":"a","memo":null,"asset":"V","chain":"velta-1","created_at":5})");
}

}  // namespace
}  // namespace velta::defi
