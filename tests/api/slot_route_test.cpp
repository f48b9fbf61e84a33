#include "api/slot_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "runtime/testing.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json slot_doc(test::ApiWorld& w, std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) {
  return json::parse(runtime::run_to_completion(build_slot_document(w.chain_sources(), timeout)));
}

TEST(SlotRoute, FinalityClampedToTheNewestBlock) {
  blockchain::HIGHEST_BLOCK_SLOT.store(0);
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(4, 90), test::body_block(5, 100)};
    g->current_slot = 130;
  }
  w.finalize(120, "f120");
  json doc = slot_doc(w);
  EXPECT_EQ(doc["slot"], 130);
  EXPECT_EQ(doc["block_height"], 5);
  EXPECT_EQ(doc["last_block_slot"], 100);
  EXPECT_EQ(doc["latest_block_hash"], test::hash_of(100));
  EXPECT_EQ(doc["raw_finalized_slot"], 120);
  EXPECT_EQ(doc["raw_finalized_hash"], "f120");
  EXPECT_EQ(doc["finalized_slot"], 100);
  EXPECT_EQ(doc["finalized_hash"], "");
  EXPECT_EQ(cached_block_height(), 5u);

  test::ApiWorld empty;
  empty.with_engine = false;
  (*empty.chain->try_write())->latest_block_hash = "recorded";
  doc = slot_doc(empty);
  EXPECT_EQ(doc["latest_block_hash"], "recorded");
  EXPECT_EQ(doc["raw_finalized_slot"], 0);
  EXPECT_EQ(doc["finalized_hash"], "");
}

TEST(SlotRoute, BusyChainLockGivesTheCachedFigures) {
  test::ApiWorld w;
  store_cached_block_height(42);
  auto writer = w.chain->try_write();
  test_support::CapturedLog log;
  const json doc = slot_doc(w, std::chrono::milliseconds(20));
  EXPECT_EQ(log.count("[/slot] Blockchain lock >500ms; returning estimated slot"), 1u);
  EXPECT_EQ(doc["block_height"], 42);
  EXPECT_EQ(doc["latest_block_hash"], "");
  EXPECT_EQ(doc["slot"], 0);
}

}  // namespace
}  // namespace velta::api
