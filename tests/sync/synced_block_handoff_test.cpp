// The synced-block hand-off to the vote engine: the bounded wait for the engine's read lock and
// the accepted import.
#include "sync/synced_block_handoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;
using util::log::Level;

struct HandoffRig {
  HandoffRig() { runtime::use_test_clock(ctx, clock); }
  ~HandoffRig() { runtime::run_to_completion(ctx, tasks.stop()); }
  void advance(runtime::Duration by) { runtime::run_to_completion(ctx, clock->advance(by)); }
  void settle() { runtime::run_to_completion(ctx, []() -> runtime::Task<void> { co_return; }()); }
  void hand_off(std::uint64_t slot) {
    blockchain::Block block;
    block.index = 3;
    block.slot = slot;
    block.hash = std::string(64, 'a');
    ASSERT_TRUE(tasks.try_spawn(hand_off_synced_block(std::move(block), engine)));
    settle();
  }

  test_support::CapturedLog log{"debug"};
  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  vornic::EngineHandle engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
};

TEST(SyncedBlockHandoff, EngineWriteLockHeldPastTwoSecondsSkipsTheImport) {
  HandoffRig rig;
  auto held = rig.engine->try_write();
  ASSERT_TRUE(held);
  rig.hand_off(7);
  rig.advance(1900ms);
  EXPECT_FALSE(rig.log.contains("BFT read lock timeout"));
  rig.advance(200ms);
  EXPECT_TRUE(rig.log.has("[SYNC→BFT] BFT read lock timeout (2s) for synced block slot 7", Level::warn));
  EXPECT_FALSE(rig.log.contains("import_proposal"));
}

TEST(SyncedBlockHandoff, AcceptedImportIsAnInfoLine) {
  HandoffRig rig;
  rig.hand_off(9);
  rig.advance(10ms);
  EXPECT_TRUE(rig.log.has("[SYNC→BFT] import_proposal + vote triggered for synced block 3 (slot 9)", Level::info));
  EXPECT_FALSE(rig.log.contains("already present or error"));
}

}  // namespace
}  // namespace velta::sync
