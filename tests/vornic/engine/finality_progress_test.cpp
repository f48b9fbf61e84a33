#include "vornic/engine/finality_progress.hpp"

#include <gtest/gtest.h>

#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {
namespace {

using namespace std::chrono_literals;

TEST(FinalityProgress, CountsFromTheLastMoveOfTheFinalizedSlot) {
  const FinalityProgress::TimePoint start{100s};
  FinalityProgress progress(start);
  EXPECT_EQ(progress.read(start + 5s).still, 5s);  // nothing finalized yet: counts from the start
  EXPECT_EQ(progress.read(start + 5s).slot, 0u);

  progress.record(12, start + 10s);
  progress.record(12, start + 40s);  // the same slot again is no move
  EXPECT_EQ(progress.read(start + 45s).still, 35s);
  EXPECT_EQ(progress.read(start + 45s).slot, 12u);

  progress.record(9, start + 50s);  // a snapshot replace lowering it counts as a move
  EXPECT_EQ(progress.read(start + 51s).still, 1s);
  progress.record(13, start + 20s);  // a late reading never moves the time back
  EXPECT_EQ(progress.read(start + 51s).still, 1s);
  EXPECT_EQ(progress.read(start).still, 0s);
}

TEST(FinalityProgress, EveryMoveOfTheGlobalFinalizedSlotIsRecorded) {
  const std::uint64_t next = global_finalized_slot() + 1'000;
  raise_global_finalized_slot(next);
  EXPECT_EQ(finality_progress().read(util::monotonic_now()).slot, next);
  raise_global_finalized_slot(next - 1);  // below: no move
  EXPECT_EQ(finality_progress().read(util::monotonic_now()).slot, next);
  store_global_finalized_slot(next + 1);
  EXPECT_EQ(finality_progress().read(util::monotonic_now()).slot, next + 1);
}

}  // namespace
}  // namespace velta::vornic
