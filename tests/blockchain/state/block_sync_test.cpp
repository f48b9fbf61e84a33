// Serving slot ranges: bounds and limits, the canonical blocks, the local fallback, parents
// before the run, the linkage cut and the gap report's throttle.
#include <gtest/gtest.h>

#include <chrono>

#include "blockchain/state/block_sync.hpp"
#include "runtime/testing.hpp"
#include "storage/darid_arozer.hpp"
#include "store_support.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"

namespace velta::blockchain::test::serving {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;
using util::log::Level;

constexpr std::uint64_t kServeHashSpace = 91;
const std::string kZero(64, '0');

std::string h(std::uint64_t n) { return hex_hash(n, kServeHashSpace); }

// Block n at slot `slot_of(n)`, linked to block n - 1 (block 0 to the null hash).
template <class F>
std::vector<Block> linked(std::uint64_t first, std::uint64_t last, F slot_of) {
  std::vector<Block> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(body_block(i, slot_of(i), h(i), i == 0 ? kZero : h(i - 1)));
  return out;
}
std::vector<Block> linked(std::uint64_t first, std::uint64_t last) {
  return linked(first, last, [](std::uint64_t i) { return i; });
}

std::shared_ptr<const ServingChain> window_of(std::vector<Block> blocks) {
  auto c = std::make_shared<ServingChain>();
  c->blocks = std::move(blocks);
  return c;
}

std::vector<std::uint64_t> slots(const std::vector<Block>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.slot);
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t a, std::uint64_t b) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = a; i < b; ++i) out.push_back(i);
  return out;
}

std::vector<Block> serve(std::uint64_t from, std::uint64_t end, std::uint64_t max,
                         std::shared_ptr<const ServingChain> chain,
                         std::shared_ptr<const storage::Database> db = nullptr,
                         std::shared_ptr<storage::DaridArozer> ledger = nullptr) {
  return runtime::run_to_completion(serve_blocks_by_slot("T", from, end, max, std::move(chain), std::move(db), ledger));
}

TEST(BlockSync, QuicRequestsAreClampedTo200SlotsAndBlocks) {
  CapturedLog log;
  const auto one_per_slot = window_of(linked(0, 259));
  const auto quic = [](std::uint64_t from, std::uint64_t to, std::shared_ptr<const ServingChain> chain) {
    return runtime::run_to_completion(serve_quic_block_range("H", "peer", from, to, std::move(chain), nullptr, nullptr));
  };
  EXPECT_TRUE(quic(10, 10, one_per_slot).empty());
  EXPECT_TRUE(log.has("📦 [H] Responding with 0 blocks (slots 10-10) to peer", Level::info));
  EXPECT_TRUE(quic(10, 5, one_per_slot).empty());
  EXPECT_EQ(slots(quic(10, 1000, one_per_slot)), range(10, 210));
  EXPECT_TRUE(log.has("🔄 [H] QUIC RequestBlockRange slots 10-1000 from peer", Level::info));
  EXPECT_TRUE(log.has("📦 [H] Responding with 200 blocks (slots 10-210) to peer", Level::info));
  EXPECT_FALSE(log.contains("[BLOCK SERVE]"));
  // Two blocks a slot: the walk stops at block 1, the first at slot 0, and block 0 at the same
  // slot comes back as its parent; then the first 200 linked blocks.
  const auto two_per_slot = window_of(linked(0, 499, [](std::uint64_t i) { return i / 2; }));
  const auto served = quic(0, 1000, two_per_slot);
  ASSERT_EQ(served.size(), 200u);
  EXPECT_EQ(served.front().index, 0u);
  EXPECT_EQ(served.back().index, 199u);
  EXPECT_TRUE(log.has("[BLOCK SERVE] QUIC substream RequestBlockRange prepending 1 available parent block(s) for "
                      "requested slot range starting at 0",
                      Level::info));
  EXPECT_FALSE(log.contains("non-linked"));
}

TEST(BlockSync, HttpLimitIs2000Blocks) {
  const auto chain = window_of(linked(0, 2099));
  EXPECT_EQ(serve(0, 2100, kHttpBlockRangeLimit, chain).size(), 2000u);
  EXPECT_TRUE(serve(50, 50, kHttpBlockRangeLimit, chain).empty());
  EXPECT_TRUE(serve(5, 10, 0, chain).empty());
}

TEST(BlockSync, CanonicalBlocksOnlyWithoutContentOrOffTheWalk) {
  CapturedLog log;
  auto blocks = linked(0, 30);
  blocks[12] = header_only(blocks[12]);
  blocks[14].is_snapshot_stub = true;
  // A side block in the range that the walk from the tip never reaches.
  blocks.insert(blocks.begin() + 16, body_block(99, 15, h(500), h(14)));
  ScopedEnv on(kServeFallbackSwitch, "1");
  EXPECT_EQ(slots(serve(10, 18, 200, window_of(blocks))), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_FALSE(log.contains("canonical walk"));
  // Block 13 follows block 11 only through the missing 12: the cut is at position 2.
  EXPECT_TRUE(log.has("[BLOCK SERVE] T non-linked response at pos=2 slot=13", Level::warn));
}

TEST(BlockSync, ShortWalkWithTheSwitchOffServesTheProvenBlocksAndReportsOnce) {
  util::FakeWallClock clock;
  clock.set(util::WallClock::time_point(std::chrono::hours(24 * 365 * 60)));
  util::ScopedWallClock use_clock(clock);
  ScopedEnv off(kServeFallbackSwitch, std::nullopt);
  CapturedLog log;
  // Block 15 is missing everywhere: the walk stops at 16.
  const auto chain = window_of(linked(16, 19));
  const std::string warning =
      "[BLOCK SERVE] T canonical walk only reached slot 16 for requested range 10-20; serving only proven canonical "
      "blocks";
  EXPECT_EQ(slots(serve(10, 20, 200, chain)), range(16, 20));
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_TRUE(log.has("[BLOCK SERVE] T serving first slot=16 hash=" + h(16).substr(0, 8) +
                          " even though earlier parent " + h(15).substr(0, 8) + " is unknown",
                      Level::warn));
  clock.advance(std::chrono::seconds(299));
  serve(10, 20, 200, chain);
  EXPECT_EQ(log.count(warning), 1u);
  // Another lowest slot is reported at once.
  serve(10, 20, 200, window_of(linked(17, 19)));
  EXPECT_EQ(log.count("canonical walk only reached slot 17 for requested range 10-20"), 1u);
  serve(10, 20, 200, chain);
  EXPECT_EQ(log.count(warning), 2u);
  clock.advance(std::chrono::seconds(300));
  serve(10, 20, 200, chain);
  EXPECT_EQ(log.count(warning), 3u);
}

TEST(BlockSync, SwitchValues) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {" TRUE ", true}, {"enabled", false}, {"On", true}, {"yes", true}, {"1", true},
      {"0", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env(kServeFallbackSwitch, value);
    EXPECT_EQ(serve_fallback_enabled(), on) << value.value_or("<unset>");
  }
}

TEST(BlockSync, EmptyWalkFallsBackToTheLedgerScanOnlyWhenSwitchedOn) {
  StoreFixture s;
  auto ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  for (const Block& b : linked(30, 34)) put_block(*ledger->db, b);
  put_block(*ledger->db, body_block(35, 60, h(35), h(34)));  // beyond the range: ends the scan
  Block stub = body_block(29, 31, h(36), h(28));
  stub.is_snapshot_stub = true;
  put_block(*ledger->db, stub);
  const auto empty = window_of({});
  {
    CapturedLog log;
    ScopedEnv off(kServeFallbackSwitch, "enabled");
    EXPECT_TRUE(serve(30, 40, 200, empty, s.database, ledger).empty());
    EXPECT_TRUE(log.has(
        "[BLOCK SERVE] T canonical walk produced no hashes for slot range 30-40; refusing unverified local fallback",
        Level::warn));
  }
  {
    CapturedLog log;
    ScopedEnv on(kServeFallbackSwitch, " TRUE ");
    // Block 29 is unknown: the run starts at 30 with the warning.
    EXPECT_EQ(slots(serve(30, 40, 200, empty, s.database, ledger)), range(30, 35));
    EXPECT_TRUE(log.contains("even though earlier parent " + h(29).substr(0, 8) + " is unknown"));
  }
}

TEST(BlockSync, ProvableParentsComeBeforeTheRun) {
  StoreFixture s;
  ScopedEnv on(kServeFallbackSwitch, "yes");
  CapturedLog log;
  // The tip has no body and no known parent, so the walk gives nothing; the window also holds
  // a fork at slots 15 and 16 whose parents at 14 and 13 only the main database holds.
  std::vector<Block> window = {body_block(40, 15, h(215), h(214)), body_block(41, 16, h(216), h(215)),
                               header_only(body_block(90, 90, h(290), h(289)))};
  put_block(*s.store, body_block(38, 13, h(213), h(212)));
  put_block(*s.store, body_block(39, 14, h(214), h(213)));
  put_block(*s.store, body_block(37, 9, h(212), h(211)));
  const auto served = serve(10, 20, 200, window_of(window), s.database);
  EXPECT_EQ(slots(served), (std::vector<std::uint64_t>{13, 14, 15, 16}));
  EXPECT_TRUE(log.has(
      "[BLOCK SERVE] T prepending 2 available parent block(s) for requested slot range starting at 10", Level::info));
  EXPECT_FALSE(log.contains("is unknown"));
}

TEST(BlockSync, FallbackBlocksThatDoNotLinkAreCut) {
  StoreFixture s;
  auto ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  put_block(*ledger->db, body_block(12, 12, h(12), h(11)));
  put_block(*ledger->db, body_block(13, 13, h(13), h(12)));
  ScopedEnv on(kServeFallbackSwitch, "on");
  CapturedLog log;
  const auto served = serve(10, 20, 200, window_of(linked(16, 19)), s.database, ledger);
  EXPECT_EQ(slots(served), range(16, 20));
  EXPECT_TRUE(log.has("[BLOCK SERVE] T non-linked response at pos=4 slot=12 prev=" + h(11).substr(0, 8) +
                          " expected=" + h(19).substr(0, 8) + " - truncating",
                      Level::warn));
}

}  // namespace
}  // namespace velta::blockchain::test::serving
