// The innovation suite: components from their cells or made anew, the status banner, and the
// suite's publication.
#include "node/assembly/innovations.hpp"

#include <gtest/gtest.h>

#include "testing/captured_log.hpp"

namespace velta::node {
namespace {

using test_support::CapturedLog;
using util::log::Level;

TEST(InnovationSuite, GoldenBanner) {
  InnovationSuite suite;
  suite.affinity = std::make_shared<AffinityRouter>("me", AffinitySettings{});
  std::string top = "╔", mid = "╠", bottom = "╚";
  for (int i = 0; i < 62; ++i) top += "═", mid += "═", bottom += "═";
  const std::vector<std::string> expected = {
      top + "╗",
      "║          🚀 Velta v2 INNOVATIONS STATUS 🚀                     ║",
      mid + "╣",
      "║ Spillway Protocol (Block Propagation):  ❌ INACTIVE                   ║",
      "║ Affinity Router (TX Routing):          ✅ ACTIVE                   ║",
      "║ Temporal Anchor (VDF Time):            ❌ INACTIVE                   ║",
      "║ Lumet Pipeline (Parallel Execution):   ❌ INACTIVE                   ║",
      bottom + "╝",
  };
  EXPECT_EQ(innovations_status_lines(suite), expected);
}

TEST(InnovationSuite, LumetThreadsFollowTheCpuCount) {
  for (auto [cpus, threads] : {std::pair<std::size_t, std::uint64_t>{1, 4}, {4, 4}, {5, 5}, {16, 16}}) {
    EXPECT_EQ(InnovationConfig::defaults(cpus).lumet.threads, threads) << cpus;
  }
}

TEST(InnovationSuite, PreMadeComponentsAreTakenFromTheirCells) {
  InnovationCells cells;
  Hash32 key{};
  cells.spillway.set(std::make_shared<SpillwayRouter>());
  cells.affinity.set(std::make_shared<AffinityRouter>("me", AffinitySettings{}));
  cells.temporal_anchor.set(std::make_shared<TemporalAnchorService>(key, TemporalAnchorSettings{}));
  cells.lumet.set(std::make_shared<LumetPipeline>(blockchain::LumetConfig{}, nullptr));
  CapturedLog log;
  start_innovation_suite(cells, InnovationConfig::defaults(8), "me", key);
  EXPECT_EQ(log.count("(using existing instance)"), 4u);
  EXPECT_TRUE(log.contains("🚀 All 4 innovations are ACTIVE and ready"));
  ASSERT_TRUE(cells.suite.is_set());
  EXPECT_TRUE((*cells.suite.get())->initialized);
}

TEST(InnovationSuite, AFailingComponentStaysInactive) {
  InnovationCells cells;
  Hash32 key{};
  CapturedLog log;
  start_innovation_suite(cells, InnovationConfig::defaults(2), "me", key);
  EXPECT_TRUE(log.has("  ⚠️ Spillway Protocol init failed: ", Level::warn));
  EXPECT_TRUE(log.contains("  [LUMET] Non-consensus planner initialized; block execution remains sequential"));
  EXPECT_TRUE(log.contains("  ✅ Lumet Pipeline ready (threads=4, wavefront_size=8192, optimistic=true)"));
  EXPECT_EQ(blockchain::tarsel_scheduler_handle(), *cells.lumet.get());
  EXPECT_TRUE(log.contains("║ Spillway Protocol (Block Propagation):  ❌ INACTIVE"));
  EXPECT_TRUE(log.contains("  ✅ Affinity Router ready (queue_depth=10000, load_threshold=0.8)"));
  EXPECT_TRUE(log.contains("  ✅ Temporal Anchor ready (vdf_iters=100000, slot_ms=2000)"));
  EXPECT_TRUE(log.has("⚠️ Some innovations may be inactive - check individual modules", Level::warn));
  EXPECT_TRUE(cells.affinity.is_set());

  // A second start finds the suite published and only warns.
  log.clear();
  start_innovation_suite(cells, InnovationConfig::defaults(2), "me", key);
  EXPECT_EQ(log.count("(using existing instance)"), 3u);
  EXPECT_TRUE(log.has("Velta v2 Innovations initialization failed: Innovations already initialized", Level::warn));
}

}  // namespace
}  // namespace velta::node
