#include "tx_fabric/fee_market.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "transaction/ingress_settings.hpp"

namespace velta::tx_fabric {
namespace {

using test::CapturedLog;

TEST(FeeMarket, UpdateBaseFee) {
  struct Case {
    const char* name;
    std::uint64_t base;
    std::uint64_t target;
    std::uint64_t used;
    std::uint64_t cap;
    std::uint64_t expected;
    std::uint64_t capped;
  };
  const std::vector<Case> cases = {
      {"step limit 1 at base 1", 1, 1'000'000, 2'000'000, 5'000, 2, 0},
      {"elasticity holds use at twice the target", 10'000, 1'000'000, 5'000'000, 20'000, 10'125, 0},
      {"growth capped", 4'990, 1'000'000, 2'000'000, 5'000, 5'000, 1},
      {"an empty block at 1 stays 1", 1, 1'000'000, 0, 5'000, 1, 0},
      {"an empty block lowers by the step", 1'000, 1'000'000, 0, 5'000, 988, 0},
      {"half-full block", 1'000, 1'000'000, 1'500'000, 5'000, 1'006, 0},
      {"use at the target", 1'000, 1'000'000, 1'000'000, 5'000, 1'000, 0},
      {"target 0 changes nothing", 7, 0, 9'000'000, 5'000, 7, 0},
  };
  for (const auto& c : cases) {
    FeeMarket m;
    m.base_fee_per_cu = c.base;
    m.target_cu = c.target;
    metrics::Cell capped;
    CapturedLog log;
    update_base_fee(m, c.used, 77, c.cap, capped);
    EXPECT_EQ(m.base_fee_per_cu, c.expected) << c.name;
    EXPECT_EQ(capped.load(), c.capped) << c.name;
    const bool changed = c.expected != c.base;
    EXPECT_EQ(m.last_update_slot, changed ? 77u : 0u) << c.name;
    EXPECT_EQ(log.contains("📈 Base fee change"), changed) << c.name;
  }
}

TEST(FeeMarket, ChangeAndCapLines) {
  FeeMarket m;
  m.base_fee_per_cu = 4'990;
  metrics::Cell capped;
  CapturedLog log;
  update_base_fee(m, 3'000'000, 9, 5'000, capped);
  EXPECT_TRUE(log.has("🛑 Base fee growth capped at 5000 (attempted 5052); Competitor-parity cap enforced",
                      util::log::Level::debug));
  EXPECT_TRUE(log.has("📈 Base fee change: 4990 -> 5000 (delta 62 consumed_cu=3000000 cap=5000)",
                      util::log::Level::debug));
  update_base_fee(m, 0, 10, 5'000, capped);
  EXPECT_TRUE(log.contains("📈 Base fee change: 5000 -> 4938 (delta -62 consumed_cu=0 cap=5000)"));
}

TEST(FeeMarket, BlockIntakePublishesTheBaseFee) {
  runtime::run_to_completion(record_block_fee_usage(2'000'000, 5));
  const std::uint64_t published = metrics::metric_cells().base_fee_per_cu.load();
  auto guard = runtime::run_to_completion(fee_market().read());
  EXPECT_EQ(published, guard->base_fee_per_cu);
  EXPECT_GE(published, 2u);
}

TEST(FeeMarket, SettingsFromText) {
  struct Row {
    std::optional<std::string> value;
    std::uint64_t cap;
  };
  for (const auto& r : std::vector<Row>{{std::nullopt, 5'000}, {"0", 5'000}, {" 7", 5'000}, {"", 5'000},
                                        {"-3", 5'000}, {"+7", 7}, {"20000", 20'000}}) {
    EXPECT_EQ(transaction::max_base_fee_per_cu_from_text(r.value), r.cap) << r.value.value_or("<unset>");
  }
  auto defaults = static_fee_params_from_text(std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.base_signature_fee, 100u);
  EXPECT_EQ(defaults.price_per_cu, 0u);
  auto set = static_fee_params_from_text("+250", "0");
  EXPECT_EQ(set.base_signature_fee, 250u);
  EXPECT_EQ(set.price_per_cu, 0u);
  EXPECT_EQ(static_fee_params_from_text(" 250", "3").base_signature_fee, 100u);

  test_support::ScopedEnv env({{"FEE_BASE_SIGNATURE", std::nullopt}, {"PRICE_PER_CU", std::nullopt}});
  CapturedLog log;
  runtime::run_to_completion(static_fee_params());
  EXPECT_TRUE(log.contains(
      "💰 Static fee params: base_signature_fee=100 price_per_cu=0 (override via FEE_BASE_SIGNATURE, PRICE_PER_CU envs)"));
}

}  // namespace
}  // namespace velta::tx_fabric

namespace velta::tx_fabric {
namespace {

TEST(FeeMarketState, ThirtySixBytesFieldByFieldLittleEndian) {
  FeeMarket m;
  m.base_fee_per_cu = 0x0102030405060708;
  m.last_update_slot = 42;
  m.target_cu = 1'000'000;
  m.elasticity_multiplier = 2;
  m.max_change_bps = 125;
  const std::array<std::uint8_t, 36> golden = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // base fee
      42,   0,    0,    0,    0,    0,    0,    0,     // last update slot
      0x40, 0x42, 0x0f, 0,    0,    0,    0,    0,     // target
      2,    0,    0,    0,    0,    0,    0,    0,     // elasticity
      125,  0,    0,    0};                            // change bps
  EXPECT_EQ(encode_fee_market_state(m), golden);
}

TEST(FeeMarketState, PersistsUnderItsKeyAndNeedsMetaCf) {
  test_support::TempDir dir("velta-fee-state");
  const std::string_view with_meta[] = {"default", storage::META_CF};
  auto db = storage::Store::open(dir.sub("with"), with_meta).value();
  FeeMarket m;
  m.base_fee_per_cu = 9;
  ASSERT_TRUE(persist_fee_market_state(*db, m));
  auto stored = db->get(db->cf(storage::META_CF), kFeeMarketStateKey);
  ASSERT_TRUE(stored && *stored);
  const auto expected = encode_fee_market_state(m);
  EXPECT_EQ(**stored, Bytes(expected.begin(), expected.end()));

  const std::string_view without_meta[] = {"default", storage::BLOCKS_CF};
  auto bare = storage::Store::open(dir.sub("without"), without_meta).value();
  auto missing = persist_fee_market_state(*bare, m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "META_CF missing");
}

}  // namespace
}  // namespace velta::tx_fabric
