// Proposal import (drift gate, scheduled leader, the proposals map, the vote decision) and the
// leader check for a proposal from another staked validator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "crypto/ed25519.hpp"
#include "runtime/task_group.hpp"
#include "sync/slot_manager.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

blockchain::Block proposal(std::uint64_t slot, char digit, const std::string& leader, bool header_only = false) {
  blockchain::Block b = body_block(slot, slot, hx(digit), hx('0'));
  b.leader_pubkey = leader;
  if (header_only) b.signature.clear();
  return b;
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::testing::reset_slot_manager_globals();
    reset_global_chain();
    run(engine.validator_set->write())->validators = validators;
  }
  void TearDown() override { sync::testing::reset_slot_manager_globals(); }

  // The scheduled leader's text for the slot, and the other validator's.
  std::pair<std::string, std::string> leaders(std::uint64_t slot) {
    auto decision = select_leader_for_slot(slot, validators, LeaderKey{});
    const std::string scheduled = util::base58_encode(*decision.leader);
    const std::string a = util::base58_encode(validators[0].public_key);
    const std::string b = util::base58_encode(validators[1].public_key);
    return {scheduled, scheduled == a ? b : a};
  }
  Status import(blockchain::Block b, ImportOptions options = {}) {
    return run(import_proposal(engine, std::move(b), options));
  }
  std::string held_hash(std::uint64_t slot) { return run(engine.proposals.read())->at(slot).hash; }
  bool held_has_body(std::uint64_t slot) { return !run(engine.proposals.read())->at(slot).signature.empty(); }

  std::vector<genesis::ValidatorInfo> validators{validator_of(seeded_key(1)), validator_of(seeded_key(2))};
  VornicBft engine{nullptr, nullptr};
  // A non-voting runtime: each decision run leaves its hold line and nothing else.
  ScopedOwnVoteServices non_voting{gate_only(false)};
};

// Decision runs for the slot so far (each logs the non-voting hold).
std::size_t decision_runs(const test_support::CapturedLog& log, std::uint64_t slot) {
  return log.count(fmt::format("[VOTE HOLD] Proposal-import vote suppressed for slot {}: local runtime", slot));
}

TEST_F(Import, SlotDriftGate) {
  test_support::TempDir cwd;
  test_support::ScopedCwd in(cwd.path());
  test_support::ScopedEnv env{{"GENESIS_TIME_UNIX", "1000"}, {"SLOT_MS", "400"}};
  util::FakeWallClock clock;
  clock.set_unix_millis(1'000'000 + 10'000 * 400);  // wall-clock slot 10,000
  util::ScopedWallClock use(clock);
  auto manager = std::make_shared<sync::SlotManager>((cwd.path() / "slot" / "state").string(), 16);
  sync::set_global_slot_manager(manager);
  const std::uint64_t local = manager->current_slot();
  ASSERT_GT(local, 4'097u);
  for (std::uint64_t slot : {local - 4'096, local + 4'096}) {
    EXPECT_TRUE(import(proposal(slot, '1', leaders(slot).first))) << slot;
  }
  for (std::uint64_t slot : {local - 4'097, local + 4'097}) {
    auto result = import(proposal(slot, '1', leaders(slot).first));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("proposal slot {} drifts 4097 slots from local {} (>4096)", slot, local));
  }
  {
    test_support::ScopedEnv off("VELTA_DISABLE_SLOT_DRIFT_GATE", "on");
    EXPECT_TRUE(import(proposal(local + 9'000, '1', leaders(local + 9'000).first)));
  }

  // A slot manager still at slot 0 (before genesis) checks nothing.
  sync::testing::reset_slot_manager_globals();
  clock.set_unix_millis(999'000);
  test_support::TempDir cwd2;
  auto idle = std::make_shared<sync::SlotManager>((cwd2.path() / "state").string(), 16);
  ASSERT_EQ(idle->current_slot(), 0u);
  sync::set_global_slot_manager(idle);
  EXPECT_TRUE(import(proposal(90'000, '1', leaders(90'000).first)));
}

TEST_F(Import, ScheduledLeaderAndTheForkGuard) {
  test_support::CapturedLog log;
  auto [scheduled, other] = leaders(7);
  engine.leader_mismatch_count = 5;
  EXPECT_TRUE(import(proposal(7, '7', scheduled)));
  EXPECT_EQ(engine.leader_mismatch_count.load(), 0u);
  EXPECT_EQ(log.count("[LEADER VERIFIED] Slot 7 block from correct leader " + scheduled.substr(0, 8)), 1u);

  auto refused = import(proposal(8, '8', leaders(8).second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Block not from scheduled leader for slot 8");
  EXPECT_EQ(engine.leader_mismatch_count.load(), 1u);  // a staked leader's mismatch counts
  EXPECT_FALSE(run(engine.proposals.read())->contains(8));
  {
    test_support::ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", "1");
    EXPECT_TRUE(import(proposal(8, '8', leaders(8).second)));
    EXPECT_EQ(log.count("[LEADER FALLBACK] Accepting proposal for slot 8 from"), 1u);
  }

  // No schedulable leader: unstaked validators.
  run(engine.validator_set->write())->validators = {validator_of(seeded_key(1), 0)};
  EXPECT_TRUE(import(proposal(9, '9', "anyone")));
  EXPECT_EQ(log.count("[NO SCHEDULED LEADER] Slot 9 - accepting block from anyone (validators=1, bootstrap mode)"), 1u);
  run(engine.validator_set->write())->validators = {validator_of(seeded_key(1), 0), validator_of(seeded_key(2), 0)};
  auto guarded = import(proposal(10, 'a', "anyone"));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(), "no scheduled leader for slot 10 (validators=2)");
  test_support::ScopedEnv off("VELTA_DISABLE_LEADER_GUARD", "true");
  EXPECT_TRUE(import(proposal(10, 'a', "anyone")));
}

TEST_F(Import, TheProposalsMap) {
  test_support::CapturedLog log;
  const std::string leader = leaders(3).first;

  // Idempotent re-import: no second decision.
  EXPECT_TRUE(import(proposal(3, '3', leader)));
  EXPECT_TRUE(import(proposal(3, '3', leader)));
  EXPECT_EQ(decision_runs(log, 3), 1u);
  EXPECT_EQ(log.count("idempotent_proposal_reimport: slot 3"), 1u);
  EXPECT_EQ(log.count("[IMPORT_PROPOSAL] Deferring CM fork-choice feed for slot 3"), 1u);

  // Full, then its header: unchanged.
  EXPECT_TRUE(import(proposal(3, '3', leader, true)));
  EXPECT_TRUE(held_has_body(3));

  // Two full blocks: the first keeps the slot.
  EXPECT_TRUE(import(proposal(3, '4', leader)));
  EXPECT_EQ(held_hash(3), hx('3'));
  EXPECT_EQ(log.count("conflicting proposal ignored for slot 3"), 1u);

  // Header, then its full block: upgraded, decided again, not fed to fork choice again.
  const std::string leader5 = leaders(5).first;
  EXPECT_TRUE(import(proposal(5, '5', leader5, true)));
  EXPECT_TRUE(import(proposal(5, '5', leader5)));
  EXPECT_TRUE(held_has_body(5));
  EXPECT_EQ(log.count("HEADER-UPGRADE: Replacing header-only proposal with full block for slot 5"), 1u);
  EXPECT_EQ(log.count("[IMPORT_PROPOSAL] Deferring CM fork-choice feed for slot 5"), 1u);
  EXPECT_EQ(decision_runs(log, 5), 2u);

  // A forged header with another hash does not hold the slot against a full block.
  const std::string leader6 = leaders(6).first;
  EXPECT_TRUE(import(proposal(6, 'f', leader6, true)));
  EXPECT_TRUE(import(proposal(6, '6', leader6)));
  EXPECT_EQ(held_hash(6), hx('6'));
  EXPECT_EQ(log.count("conflicting proposal for slot 6"), 1u);
  EXPECT_EQ(decision_runs(log, 6), 2u);

  // Suppressed: stored, no decision.
  const std::string leader11 = leaders(11).first;
  EXPECT_TRUE(import(proposal(11, 'b', leader11), ImportOptions{.suppress_vote = true}));
  EXPECT_EQ(held_hash(11), hx('b'));
  EXPECT_EQ(decision_runs(log, 11), 0u);
}

// A manager whose refresh answers `outcome` and counts its runs.
class CountingManager : public ValidatorSetManager {
 public:
  explicit CountingManager(Status outcome) : outcome_(std::move(outcome)) {}
  runtime::Task<Status> refresh_validator_set() override {
    ++refreshes;
    co_return outcome_;
  }
  runtime::Task<std::size_t> cached_validator_count() override { co_return 0; }
  bool has_quellon_manager() const override { return true; }
  runtime::Task<Status> credit_validator_vote(std::string hash, std::string voter, std::uint64_t slot,
                                              std::uint64_t now_secs) override {
    (void)hash, (void)voter, (void)slot, (void)now_secs;
    ++credits;
    co_return Status{};
  }
  std::atomic<int> refreshes{0};
  std::atomic<int> credits{0};

 private:
  Status outcome_;
};

class LeaderCheck : public ::testing::Test {
 protected:
  void SetUp() override { engine.current_slot->store(100); }
  void TearDown() override { set_validator_set_manager(nullptr); }
  bool check(const std::string& leader, std::uint64_t slot = 100) {
    return run(check_proposal_leader(engine, leader, "scheduledleader", validators, slot));
  }
  std::string key_text(std::uint8_t n) { return util::base58_encode(seeded_key(n).public_key); }

  std::vector<genesis::ValidatorInfo> validators{validator_of(seeded_key(1)), validator_of(seeded_key(2), 1),
                                                 validator_of(seeded_key(3), 0)};
  VornicBft engine{nullptr, nullptr};
};

// Both descriptions of the check agree on these rows: the refusals before the count leave
// the counter alone; the gap, switch and tolerance rows count.
TEST_F(LeaderCheck, RefusalsBeforeTheCountLeaveItUnchanged) {
  test_support::CapturedLog log;
  test_support::ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", "1");
  std::array<std::uint8_t, 33> long_key{};
  long_key.fill(9);
  std::array<std::uint8_t, 32> off_curve{};
  off_curve.fill(0xff);
  off_curve[31] = 0x7f;  // y = 2^255 - 1 does not decode to a point
  ASSERT_FALSE(crypto::ed25519_is_valid_point(off_curve));
  const std::string invalid[] = {util::base58_encode(std::span(long_key).first(31)), util::base58_encode(long_key),
                                 "0OIl" + key_text(1), util::base58_encode(off_curve)};
  for (const auto& id : invalid) {
    EXPECT_FALSE(check(id)) << id;
    EXPECT_EQ(log.count("[LEADER MISMATCH] Invalid block leader id " + id + "; cannot accept proposal"), 1u) << id;
  }
  for (std::uint8_t n : {2, 3, 9}) {  // below the minimum, stake 0, not listed
    EXPECT_FALSE(check(key_text(n)));
    EXPECT_EQ(log.count("[LEADER MISMATCH] Block leader " + key_text(n).substr(0, 8) + " not found in staked validator set"),
              1u);
  }
  EXPECT_EQ(engine.leader_mismatch_count.load(), 0u);
}

TEST_F(LeaderCheck, GapSwitchAndTolerance) {
  test_support::CapturedLog log;
  const std::string leader = key_text(1);
  {
    test_support::ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", " On ");
    EXPECT_TRUE(check(leader, 132));  // gap 32
    EXPECT_TRUE(check(leader, 50));   // behind: gap 0
    EXPECT_EQ(log.count("LEADER MISMATCH-GRACE: Accepting proposal from"), 2u);
    EXPECT_FALSE(check(leader, 133));  // gap 33, refused even with the switch
    EXPECT_EQ(log.count("(local_slot=100, gap=33)"), 1u);
    EXPECT_TRUE(check(leader, 101));  // fourth mismatch >= tolerance 3
    EXPECT_EQ(log.count("LEADER FALLBACK: Accepting unscheduled leader " + leader.substr(0, 8) +
                        " for slot 101 after 4 mismatches >= tolerance 3 (scheduled schedule, slot_gap 1)"),
              1u);
  }
  {
    test_support::ScopedEnv allow{{"VELTA_ALLOW_UNSCHEDULED_LEADER", "1"}, {"LEADER_MISMATCH_GRACE", "0"}};
    engine.leader_mismatch_count = 1;
    EXPECT_TRUE(check(leader));  // 0 behaves as 3: the second mismatch is still in grace
    EXPECT_EQ(log.count("for slot 100 (scheduled schedule) mismatches 2 < tolerance 3"), 1u);
  }
  for (const char* value : {"2", "enabled", ""}) {
    test_support::ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", value);
    const auto before = engine.leader_mismatch_count.load();
    EXPECT_FALSE(check(leader)) << value;
    EXPECT_EQ(engine.leader_mismatch_count.load(), before + 1);  // refused, yet counted
  }
  EXPECT_EQ(log.count("LEADER MISMATCH: Rejecting unscheduled proposal from"), 3u);
}

TEST_F(LeaderCheck, OneRefreshPerGrace) {
  const std::string leader = key_text(1);
  {
    // Without a manager only the claim happens; concurrent callers claim once.
    test_support::CapturedLog log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { check(leader); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.count("[LEADER FALLBACK] ValidatorSetManager unavailable; cannot refresh after mismatch"), 1u);
    EXPECT_EQ(engine.leader_mismatch_count.load(), 8u);
  }
  boost::asio::io_context ctx;
  runtime::TaskGroup group(ctx.get_executor(), 8);
  engine.tasks = &group;
  auto manager = std::make_shared<CountingManager>(Status{});
  set_validator_set_manager(manager);
  test_support::CapturedLog log;
  engine.last_leader_refresh_secs = 0;
  check(leader);
  check(leader);
  ctx.poll();
  EXPECT_EQ(manager->refreshes.load(), 1);
  EXPECT_EQ(log.count("[LEADER FALLBACK] Validator set refreshed after mismatch (slot 100, block " + leader.substr(0, 8) +
                      " vs expected schedule)"),
            1u);

  test_support::ScopedEnv every("LEADER_REFRESH_GRACE_SECS", "0");
  auto failing = std::make_shared<CountingManager>(Err("boom"));
  set_validator_set_manager(failing);
  check(leader);
  check(leader);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(failing->refreshes.load(), 2);
  EXPECT_EQ(log.count("[LEADER FALLBACK] On-demand validator refresh failed: boom"), 2u);
  engine.tasks = nullptr;
}

TEST(LeaderSettings, Defaults) {
  {
    test_support::ScopedEnv env{{"LEADER_MISMATCH_GRACE", std::nullopt}, {"LEADER_REFRESH_GRACE_SECS", "x"}};
    EXPECT_EQ(leader_mismatch_grace(), 3u);
    EXPECT_EQ(leader_refresh_grace_secs(), 15u);
  }
  test_support::ScopedEnv env{{"LEADER_MISMATCH_GRACE", "+5"}, {"LEADER_REFRESH_GRACE_SECS", "+0"}};
  EXPECT_EQ(leader_mismatch_grace(), 5u);
  EXPECT_EQ(leader_refresh_grace_secs(), 0u);
}

}  // namespace
}  // namespace velta::vornic
