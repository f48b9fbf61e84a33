// The quorum rule: the stake denominator of a pass and the decision for one slot.
#include <gtest/gtest.h>

#include <memory>

#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

// The process-wide throttle on a clock the test moves.
struct QuorumThrottleClock {
  std::chrono::steady_clock::time_point now;
  QuorumThrottleClock() {
    static int instances = 0;
    now = std::chrono::steady_clock::now() + std::chrono::hours(24 * ++instances);
    util::throttle_registry().set_clock([this] { return now; });
  }
  ~QuorumThrottleClock() { util::throttle_registry().set_clock({}); }
};

TEST(QuorumRule, ThresholdsWithoutOverflow) {
  struct Case {
    std::uint64_t total;
    std::uint64_t threshold;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {100, 67},
                                         {UINT64_MAX, 12'297'829'382'473'034'410u}}) {
    EXPECT_EQ(two_thirds_threshold(c.total), c.threshold) << c.total;
  }
  EXPECT_FALSE(has_two_thirds(5, 0));
  EXPECT_TRUE(has_two_thirds(UINT64_MAX, UINT64_MAX));
  EXPECT_TRUE(is_fast_track(UINT64_MAX, UINT64_MAX));
  EXPECT_FALSE(is_fast_track(80, 100));
  EXPECT_TRUE(is_fast_track(81, 100));
}

TEST(QuorumRule, TheDenominatorCountsConfiguredValidatorsWithEligibleStake) {
  const auto a = seeded_key(1), b = seeded_key(2), c = seeded_key(3);
  const std::vector<genesis::ValidatorInfo> list{validator_of(a, 6'000'000'000), validator_of(b, 7'000'000'000),
                                                 validator_of(c, 1)};
  {
    test_support::CapturedLog log;
    auto all = stake_denominator_of(list, std::nullopt);
    EXPECT_EQ(all.total_registered_stake, 13'000'000'000u);
    EXPECT_EQ(all.total_count, 2u);
    EXPECT_EQ(all.ghost_count, 0u);
    EXPECT_EQ(all.stake_map.count(c.public_key), 0u);  // below the minimum: skipped silently
    EXPECT_FALSE(log.contains("Excluding"));
    EXPECT_TRUE(log.contains("[TRY_FINALIZE] total_registered_stake=13000000000 total_count=2"));
  }
  test_support::CapturedLog log;
  auto configured = stake_denominator_of(list, std::set<Ed25519PublicKeyBytes>{a.public_key, c.public_key});
  EXPECT_EQ(configured.total_registered_stake, 6'000'000'000u);
  EXPECT_EQ(configured.ghost_count, 1u);
  EXPECT_TRUE(log.has(fmt::format("[TRY_FINALIZE] Excluding non-configured validator {} from quorum denominator "
                                  "(stake=7000000000)",
                                  util::base58_encode(b.public_key).substr(0, 12)),
                      util::log::Level::warn));
  EXPECT_TRUE(log.has("[GHOST FILTER] Excluded 1 ghost validators from finalization denominator", util::log::Level::info));
}

TEST(QuorumRule, APresentEmptyConfiguredSetStopsThePass) {
  auto engine = make_engine(nullptr);
  run(engine->validator_set->write())->validators = {validator_of(seeded_key(1))};
  EXPECT_TRUE(run(compute_stake_denominator(*engine, std::nullopt)).has_value());
  test_support::CapturedLog log;
  EXPECT_FALSE(run(compute_stake_denominator(*engine, std::set<Ed25519PublicKeyBytes>{})).has_value());
  EXPECT_TRUE(log.has("[TRY_FINALIZE] total_registered_stake=0, cannot finalize (set DEV_ALLOW_ZERO_STAKE=1 for dev "
                      "clusters)",
                      util::log::Level::error));
}

TEST(QuorumRule, TheBestBlockAndItsFlags) {
  test_support::ScopedEnv lockout("VELTA_EXPIRING_LOCKOUT", std::nullopt);
  const auto a = seeded_key(1), b = seeded_key(2), outsider = seeded_key(3);
  struct Vote {
    int who;  // 0: a, 1: b, 2: outsider
    char block;
    bool yes = true;
  };
  struct Case {
    const char* name;
    std::uint64_t stake_a, stake_b;
    std::vector<Vote> votes;
    bool gate;
    bool decided;
    char best;
    std::uint64_t best_stake;
    bool fast, standard, quorum;
    std::string line;
    util::log::Level level;
  };
  using L = util::log::Level;
  const std::vector<Case> cases{
      {"80 of 100: standard only", 80, 20, {{0, 'x'}}, true, true, 'x', 80, false, true, true,
       "[FINALIZE CHECK] slot=7 best_stake=80 denom_total=100 voters=1 total_validators=2 fast_track=false standard=true",
       L::debug},
      {"81 of 100: fast track", 81, 19, {{0, 'x'}}, true, true, 'x', 81, true, true, true,
       "[VORNIC FAST-TRACK] Slot 7 reached 80%+ stake - INSTANT finality!", L::debug},
      {"2 of 3", 2, 1, {{0, 'x'}}, true, true, 'x', 2, false, true, true, "fast_track=false standard=true", L::debug},
      {"1 of 1", 1, 0, {{0, 'x'}}, true, true, 'x', 1, true, true, true, "standard=true", L::debug},
      {"a tie goes to the lower hash", 50, 50, {{0, 'b'}, {1, 'a'}}, true, true, 'a', 50, false, false, false,
       "[FINALIZE CHECK] slot=7 NOT supermajority: have_stake=50 need=67 (67% of 100) deficit=17 voters=1/2", L::warn},
      {"the gate holds a qualifying block back", 80, 20, {{0, 'x'}}, false, true, 'x', 80, false, true, false,
       "NOT supermajority: have_stake=80 need=67", L::warn},
      {"40 of 100", 40, 60, {{0, 'x'}, {1, 'y', false}}, true, true, 'x', 40, false, false, false,
       "[FINALIZE CHECK] slot=7 NOT supermajority: have_stake=40 need=67 voters=1/2", L::debug},
      {"NO votes and outsiders add nothing", 80, 20, {{1, 'x', false}, {2, 'x'}}, true, false, 'x', 0, false, false,
       false, "", L::info},
  };
  QuorumThrottleClock throttle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    throttle.now += std::chrono::seconds(3);
    auto engine = make_engine(nullptr);
    StakeDenominator denominator;
    denominator.stake_map[a.public_key] = c.stake_a;
    if (c.stake_b != 0) denominator.stake_map[b.public_key] = c.stake_b;
    denominator.total_registered_stake = c.stake_a + c.stake_b;
    denominator.total_count = denominator.stake_map.size();
    for (const Vote& v : c.votes) {
      const auto& key = v.who == 0 ? a : v.who == 1 ? b : outsider;
      (*run(engine->vote_pool.write()))[7].push_back(new_signed_vote(7, h32(v.block), h32('0'), 1, key, v.yes));
    }
    QuorumGate gate = [&c](const Hash32&, std::uint64_t) { return c.gate; };
    test_support::CapturedLog log;
    auto decision = run(decide_slot_quorum(*engine, 7, denominator, c.gate ? QuorumGate{} : gate));
    ASSERT_EQ(decision.has_value(), c.decided);
    if (!c.decided) continue;
    EXPECT_EQ(decision->best.block_hash, h32(c.best));
    EXPECT_EQ(decision->best.stake, c.best_stake);
    EXPECT_EQ(decision->fast_track, c.fast);
    EXPECT_EQ(decision->standard, c.standard);
    EXPECT_EQ(decision->quorum, c.quorum);
    EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
  }
  auto engine = make_engine(nullptr);
  EXPECT_FALSE(run(decide_slot_quorum(*engine, 8, StakeDenominator{}, {})).has_value());  // no votes at all
}

TEST(QuorumRule, SixtyOfAHundredWarnsAtMostOncePerTwoSeconds) {
  const auto a = seeded_key(1), b = seeded_key(2);
  auto engine = make_engine(nullptr);
  StakeDenominator denominator;
  denominator.stake_map = {{a.public_key, 60}, {b.public_key, 40}};
  denominator.total_registered_stake = 100;
  denominator.total_count = 2;
  for (std::uint64_t slot : {20u, 21u}) {
    (*run(engine->vote_pool.write()))[slot].push_back(new_signed_vote(slot, h32('x'), h32('0'), 1, a, true));
  }
  QuorumThrottleClock throttle;
  test_support::CapturedLog log;
  run(decide_slot_quorum(*engine, 20, denominator, {}));
  throttle.now += std::chrono::milliseconds(1'999);
  run(decide_slot_quorum(*engine, 21, denominator, {}));
  EXPECT_EQ(log.count("[FINALIZE CHECK] slot=20 NOT supermajority: have_stake=60 need=67 (67% of 100) deficit=7 "
                      "voters=1/2 (throttled: 1 line/2s, more slots may be affected)"),
            1u);
  EXPECT_EQ(log.count("slot=21 NOT supermajority"), 0u);
}

TEST(QuorumRule, TheFastForwardRequestKeepsTheStrongest) {
  while (auto held = pending_quorum_snapshot_fast_forward()) clear_quorum_snapshot_fast_forward(held->slot, held->hash);
  request_quorum_snapshot_fast_forward(10, hx('a'), 66, 100);  // below two thirds
  request_quorum_snapshot_fast_forward(0, hx('a'), 90, 100);
  request_quorum_snapshot_fast_forward(10, "", 90, 100);
  EXPECT_FALSE(pending_quorum_snapshot_fast_forward());
  request_quorum_snapshot_fast_forward(10, hx('a'), 67, 100);
  request_quorum_snapshot_fast_forward(9, hx('b'), 100, 100);   // lower slot: kept out
  request_quorum_snapshot_fast_forward(10, hx('c'), 67, 100);   // same slot, no more stake
  request_quorum_snapshot_fast_forward(10, hx('d'), 80, 100);   // same slot, more stake
  EXPECT_EQ(pending_quorum_snapshot_fast_forward(), (QuorumFastForwardRequest{10, hx('d'), 80, 100}));
  request_quorum_snapshot_fast_forward(11, hx('e'), 67, 100);
  EXPECT_EQ(pending_quorum_snapshot_fast_forward()->slot, 11u);
  EXPECT_EQ(pending_quorum_checkpoint_above(10)->hash, hx('e'));
  EXPECT_FALSE(pending_quorum_checkpoint_above(11));  // at the cursor: ignored, still held
  EXPECT_TRUE(pending_quorum_snapshot_fast_forward());
  EXPECT_FALSE(clear_quorum_snapshot_fast_forward(11, hx('d')));
  EXPECT_TRUE(clear_quorum_snapshot_fast_forward(11, hx('e')));
  EXPECT_FALSE(pending_quorum_snapshot_fast_forward());
}

}  // namespace
}  // namespace velta::vornic
