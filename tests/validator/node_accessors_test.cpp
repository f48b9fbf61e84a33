#include "validator/node_accessors.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/clock.hpp"

namespace velta::validator {
namespace {

TEST(NodeAccessors, ClockBeforeTheEpochReadsZero) {
  util::FakeWallClock clock;
  util::ScopedWallClock scoped(clock);
  clock.set_unix_millis(-5'000);
  EXPECT_EQ(unix_now_secs(), 0U);
  clock.set_unix_millis(1'700'000'000'999);
  EXPECT_EQ(unix_now_secs(), 1'700'000'000U);
}

TEST(NodeAccessors, StatusRecordsAndTheirAge) {
  util::FakeWallClock clock;
  util::ScopedWallClock scoped(clock);
  clock.set_unix_millis(1'000'000'000);
  EXPECT_TRUE(peer_status_check_is_stale(60));  // never recorded
  EXPECT_EQ(peer_status_check_counts().age_secs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sync_status_record().age_secs, std::numeric_limits<std::uint64_t>::max());

  record_peer_status_check(3, 0);
  EXPECT_TRUE(peer_status_check_is_stale(60));  // queried, nobody answered
  record_peer_status_check(3, 2);
  EXPECT_FALSE(peer_status_check_is_stale(60));
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(peer_status_check_is_stale(60));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(peer_status_check_is_stale(60));
  const PeerStatusCheckCounts counts = peer_status_check_counts();
  EXPECT_EQ(counts.candidates, 3U);
  EXPECT_EQ(counts.answered, 2U);
  EXPECT_EQ(counts.age_secs, 61U);
  clock.set_unix_millis(1'000);  // behind the record: age 0
  EXPECT_FALSE(peer_status_check_is_stale(0));

  clock.set_unix_millis(1'000'000'000);
  record_sync_status(SyncStatusRecord{10, 9, 2, 1, false, 12345});
  clock.advance(std::chrono::seconds(7));
  EXPECT_EQ(sync_status_record(), (SyncStatusRecord{10, 9, 2, 1, false, 7}));
}

}  // namespace
}  // namespace velta::validator
