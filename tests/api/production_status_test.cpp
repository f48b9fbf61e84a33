#include "api/production_status.hpp"

#include <gtest/gtest.h>

#include <array>

#include <nlohmann/json.hpp>

#include "metrics/metrics.hpp"
#include "metrics/production_counters.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> kReasonNames = {
    "none", "not_leader", "sync_gap", "gating_blocked", "already_proposed", "production_error", "production_timeout",
    "consensus_eligibility"};

TEST(ProductionStatus, BeforeTheFirstIteration) {
  const json doc = production_status_json(ProductionStatusReading{}, 1'700'000'000, kReasonNames);
  EXPECT_EQ(doc.size(), 17u);
  EXPECT_EQ(doc["age_seconds"], 1'700'000'000);
  EXPECT_EQ(doc["loop_alive"], false);
  EXPECT_EQ(doc["skip_reason"], "none");
  EXPECT_EQ(doc["is_leader"], false);
  EXPECT_EQ(doc["last_timestamp"], 0);
}

TEST(ProductionStatus, HeartbeatAgeAndReasonNames) {
  const struct {
    std::uint64_t last_timestamp;
    std::uint64_t age;
    bool alive;
  } ages[] = {{991, 9, true}, {990, 10, false}, {1'005, 0, true}};
  for (const auto& a : ages) {
    SCOPED_TRACE(a.last_timestamp);
    ProductionStatusReading s;
    s.last_timestamp = a.last_timestamp;
    const json doc = production_status_json(s, 1'000, kReasonNames);
    EXPECT_EQ(doc["age_seconds"], a.age);
    EXPECT_EQ(doc["loop_alive"], a.alive);
  }
  for (std::uint64_t code = 0; code < 10; ++code) {
    ProductionStatusReading s;
    s.skip_reason_code = code;
    const json doc = production_status_json(s, 0, kReasonNames);
    EXPECT_EQ(doc["skip_reason"], code < 8 ? kReasonNames[code] : "unknown");
    EXPECT_EQ(doc["skip_reason_code"], code);
  }
  ProductionStatusReading leader;
  leader.is_leader = 2;  // only 1 means leading
  EXPECT_EQ(production_status_json(leader, 0, kReasonNames)["is_leader"], false);
}

TEST(ProductionStatus, ReadsTheProductionCells) {
  auto& cells = metrics::metric_cells();
  const ProductionStatusReading before = read_production_stats();
  metrics::prod_already_proposed_skips().add(2);
  cells.prod_blocks_produced_total.add();
  cells.prod_is_leader.store(1);
  cells.local_latest_slot.store_max(before.local_latest_slot + 5);
  const ProductionStatusReading after = read_production_stats();
  EXPECT_EQ(after.already_proposed_skips, before.already_proposed_skips + 2);
  EXPECT_EQ(after.blocks_produced, before.blocks_produced + 1);
  EXPECT_EQ(after.local_latest_slot, before.local_latest_slot + 5);
  const std::string body = production_status_json(after, 0, kReasonNames).dump();
  EXPECT_NE(body.find(R"("is_leader":true)"), std::string::npos);
  // Members in ascending order.
  EXPECT_LT(body.find("\"age_seconds\""), body.find("\"already_proposed_skips\""));
  EXPECT_LT(body.find("\"skip_reason_code\""), body.find("\"sync_gap_skips\""));
}

}  // namespace
}  // namespace velta::api
