#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "vornic/bft_slot_handler.hpp"
#include "vornic/engine/bft_status.hpp"
#include "vornic/leader.hpp"
#include "vornic/leader_schedule.hpp"

namespace velta::vornic {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using test_support::TempDir;
using DriverGate = runtime::Channel<int>;

const std::uint64_t kDriverMin = staking::min_validator_stake();

std::shared_ptr<const crypto::KeyPair> driver_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return std::make_shared<const crypto::KeyPair>(
      crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)));
}

genesis::ValidatorInfo driver_validator(const LeaderKey& key, std::uint64_t stake) {
  genesis::ValidatorInfo v;
  v.public_key = key;
  v.stake = stake;
  return v;
}

EngineHandle driver_engine(std::shared_ptr<const crypto::KeyPair> key, std::shared_ptr<storage::Database> db,
                           std::vector<genesis::ValidatorInfo> validators) {
  auto engine = std::make_shared<runtime::RwLock<VornicBft>>(std::move(key), std::move(db));
  auto guard = engine->try_write();
  (*guard)->validator_set->try_write().value()->validators = std::move(validators);
  return engine;
}

runtime::Task<void> driver_wait_gate(std::shared_ptr<DriverGate> gate) { (void)co_await gate->recv(); }
// A slot task that holds its permit until the gate opens.
runtime::Task<void> driver_hold(BftSlotTaskLaunch launch, std::shared_ptr<DriverGate> gate) {
  (void)co_await gate->recv();
  launch.permit.reset();
}
runtime::Task<void> driver_count(std::shared_ptr<std::atomic<int>> counter) {
  counter->fetch_add(1);
  co_return;
}

// ---- The slot handler ------------------------------------------------------------------------

class BftHandlerTest : public ::testing::Test {
 protected:
  BftHandlerTest() {
    deps_.sync_active = [this] { return sync_active_; };
    deps_.blocks_behind = [this] { return behind_; };
    deps_.local_tip_slot = [this] { return tip_; };
    deps_.run_slot_task = [this](BftSlotTaskLaunch launch) {
      started_.push_back(launch.slot);
      return hold_tasks_ ? driver_hold(std::move(launch), gate_) : driver_count(finished_);
    };
    deps_.slot_broadcast = [this](std::uint64_t slot, EngineHandle) {
      broadcast_slots_.push_back(slot);
      return driver_count(broadcasts_run_);
    };
  }
  BftSlotHandler& handler() {
    if (!handler_) {
      handler_ = std::make_unique<BftSlotHandler>(ctx_.get_executor(), engine_, ticks_, BftSlotHandlerSettings{}, deps_);
    }
    return *handler_;
  }
  void TearDown() override {
    gate_->close();
    if (handler_) runtime::run_to_completion(ctx_, handler_->stop());
  }

  ScopedEnv env_{{"BFT_SYNC_PAUSE_BLOCKS_BEHIND", std::nullopt}, {"BFT_SYNC_PAUSE_SLOT_LAG", std::nullopt}};
  boost::asio::io_context ctx_;
  EngineHandle engine_ = driver_engine(nullptr, nullptr, {});
  std::shared_ptr<SlotTickChannel> ticks_ = std::make_shared<SlotTickChannel>(kSlotTickChannelCapacity);
  BftSlotHandlerDeps deps_;
  bool sync_active_ = false;
  std::uint64_t behind_ = 0;
  std::uint64_t tip_ = 0;
  bool hold_tasks_ = false;
  std::shared_ptr<DriverGate> gate_ = std::make_shared<DriverGate>();
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> broadcasts_run_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::uint64_t> started_;
  std::vector<std::uint64_t> broadcast_slots_;
  std::unique_ptr<BftSlotHandler> handler_;
};

TEST_F(BftHandlerTest, StaleWindow) {
  CapturedLog log("debug");
  EXPECT_EQ(handler().handle_tick(1000), BftTickOutcome::Started);
  EXPECT_EQ(handler().handle_tick(488), BftTickOutcome::Started);
  EXPECT_EQ(handler().handle_tick(487), BftTickOutcome::Stale);
  EXPECT_EQ(handler().highest_seen(), 1000u);
  EXPECT_EQ(handler().total_received(), 3u);
  EXPECT_EQ(log.count("[BFT SKIP] Skipping stale slot 487 (highest=1000)"), 1u);
  EXPECT_EQ(log.count("[BFT RECV] slot=1000 (total_received=1, highest_seen=1000)"), 1u);
  EXPECT_EQ(broadcast_slots_, (std::vector<std::uint64_t>{1000}));
  ctx_.poll();
  EXPECT_EQ(*finished_, 2);
  EXPECT_EQ(handler().free_permits(), kBftSlotTaskPermits);
}

TEST_F(BftHandlerTest, SyncPauses) {
  CapturedLog log("debug");
  struct Case {
    const char* what;
    bool sync;
    std::uint64_t behind;
    std::uint64_t tip;
    std::uint64_t slot;
    BftTickOutcome outcome;
  };
  const Case cases[] = {
      {"behind at the threshold", false, 20, 0, 601, BftTickOutcome::Started},
      {"behind above, no sync", false, 21, 0, 602, BftTickOutcome::BlocksBehindPause},
      {"behind above, sync", true, 21, 0, 603, BftTickOutcome::BlocksBehindPause},
      {"tip 0: no lag", true, 0, 0, 604, BftTickOutcome::Started},
      {"lag 512", true, 0, 100, 612, BftTickOutcome::Started},
      {"lag 513 with sync", true, 0, 100, 613, BftTickOutcome::SlotLagPause},
      {"lag 513 without sync", false, 0, 100, 613, BftTickOutcome::Started},
      {"tip above the slot", true, 0, 9000, 614, BftTickOutcome::Started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync_active_ = c.sync;
    behind_ = c.behind;
    tip_ = c.tip;
    EXPECT_EQ(handler().handle_tick(c.slot), c.outcome);
    ctx_.poll();
  }
  EXPECT_EQ(log.count("[BFT SYNC PAUSE] Skipping slot 603 — canonical replay reports 21 blocks behind (threshold 20, "
                      "sync_active=true)"),
            1u);
  EXPECT_EQ(log.count("[BFT SYNC PAUSE] Skipping slot 613 — local tip 100 (slot_lag=513, threshold=512)"), 1u);
}

TEST_F(BftHandlerTest, FarBehindThrottleProcessesOneSlotInThree) {
  ScopedEnv threshold("BFT_SYNC_PAUSE_BLOCKS_BEHIND", "+1000");
  behind_ = 600;
  CapturedLog log("debug");
  EXPECT_EQ(handler().handle_tick(300), BftTickOutcome::Started);
  EXPECT_EQ(handler().handle_tick(301), BftTickOutcome::Throttled);
  EXPECT_EQ(handler().handle_tick(302), BftTickOutcome::Throttled);
  EXPECT_TRUE(log.has("[BFT THROTTLE] Processing slot 300 (1-in-3) while node is syncing", util::log::Level::info));
  EXPECT_EQ(log.count("[BFT THROTTLE] Skipping slot 301 — node is syncing and far behind on blocks"), 1u);
  EXPECT_TRUE(broadcast_slots_.empty() == false && broadcast_slots_[0] == 300);
}

TEST_F(BftHandlerTest, AFifthSlotBroadcastsEvenWithEveryPermitBusy) {
  hold_tasks_ = true;
  for (std::uint64_t slot = 1; slot <= 32; ++slot) ASSERT_EQ(handler().handle_tick(slot), BftTickOutcome::Started);
  ctx_.poll();
  EXPECT_EQ(handler().free_permits(), 0u);
  CapturedLog log;
  const int before = *broadcasts_run_;
  EXPECT_EQ(handler().handle_tick(35), BftTickOutcome::Busy);
  ctx_.poll();
  EXPECT_EQ(*broadcasts_run_, before + 1);
  EXPECT_EQ(broadcast_slots_.back(), 35u);
  EXPECT_TRUE(log.has("[BFT BUSY] Skipping slot 35 - all BFT task slots busy (semaphore exhausted)",
                      util::log::Level::warn));
  EXPECT_EQ(started_.size(), 32u);
}

TEST_F(BftHandlerTest, TheLoopEndsWhenTheChannelCloses) {
  for (std::uint64_t slot : {50, 51, 52}) ASSERT_TRUE(ticks_->try_send(SlotTick{slot}));
  ticks_->close();
  CapturedLog log;
  runtime::run_to_completion(ctx_, handler().run());
  EXPECT_EQ(started_, (std::vector<std::uint64_t>{50, 51, 52}));
  EXPECT_EQ(log.count("[BFT SLOT HANDLER] Started slot handler receiver loop (semaphore=32, task_timeout=6000ms, "
                      "lock_timeout=1500ms, vote_lock_timeout=1500ms)"),
            1u);
  EXPECT_TRUE(log.has("BFT SlotTick receiver loop ended!", util::log::Level::error));
}

TEST(BftHandlerSettings, TimeoutsFromTheEnvironment) {
  ScopedEnv env{{"VELTA_BFT_SLOT_TASK_TIMEOUT_MS", "+250"},
                {"VELTA_BFT_LOCK_TIMEOUT_MS", "-5"},
                {"VELTA_BFT_VOTE_LOCK_TIMEOUT_MS", "0"}};
  auto s = BftSlotHandlerSettings::from_env();
  EXPECT_EQ(s.task_timeout_ms, 250u);
  EXPECT_EQ(s.lock_timeout_ms, 1500u);
  EXPECT_EQ(s.vote_lock_timeout_ms, 0u);
  ScopedEnv more{{"VELTA_BFT_SLOT_TASK_TIMEOUT_MS", " 7"}, {"VELTA_BFT_LOCK_TIMEOUT_MS", "10ms"}};
  s = BftSlotHandlerSettings::from_env();
  EXPECT_EQ(s.task_timeout_ms, 6000u);
  EXPECT_EQ(s.lock_timeout_ms, 1500u);
}

// ---- The per-slot task -----------------------------------------------------------------------

struct DriverVoteCall {
  std::uint64_t slot = 0;
  std::optional<std::string> proposal_hash;
};

class BftSlotTaskTest : public ::testing::Test {
 protected:
  BftSlotTaskTest() {
    db_ = storage::Database::initialize((dir_.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
    deps_.proposed = &proposed_;
    deps_.validator_snapshot = [this] { return snapshot_; };
    deps_.auto_vote = [this](VornicBft&, std::uint64_t slot, std::optional<blockchain::Block> proposal) {
      votes_.push_back({slot, proposal ? std::optional<std::string>(proposal->hash) : std::nullopt});
      return driver_count(std::make_shared<std::atomic<int>>(0));
    };
    set_leader_slot_manager_reader(nullptr);
  }
  BftSlotTaskLaunch launch(EngineHandle engine, std::uint64_t slot) {
    BftSlotTaskLaunch l;
    l.permits = permits_;
    l.permit = permits_->try_acquire();
    l.slot = slot;
    l.task_timeout_ms = 6000;
    l.lock_timeout_ms = 1500;
    l.vote_lock_timeout_ms = 1500;
    l.engine = std::move(engine);
    return l;
  }
  std::optional<std::string> leader_record(std::uint64_t slot) {
    auto v = db_->db().get(db_->db().cf(storage::LEADER_SCHEDULE_CF), storage::le8(slot));
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }

  TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  storage::ProposedBlocks proposed_;
  SharedValidatorSnapshot snapshot_;
  BftSlotTaskDeps deps_;
  std::vector<DriverVoteCall> votes_;
  std::shared_ptr<runtime::Semaphore> permits_ = std::make_shared<runtime::Semaphore>(kBftSlotTaskPermits);
};

TEST_F(BftSlotTaskTest, FollowerRecordsTheLeaderAndVotes) {
  auto own = driver_key(1);
  const LeaderKey other = driver_key(2)->public_key;
  auto engine = driver_engine(own, db_, {driver_validator(other, kDriverMin), driver_validator(own->public_key, kDriverMin - 1)});
  snapshot_ = std::make_shared<ValidatorSnapshot>();  // a snapshot without validators is ignored
  (**proposed_.try_write())[7].push_back(blockchain::Block{});
  (**proposed_.try_write())[7].front().hash = "proposal-7";
  ASSERT_TRUE(db_->db().put(db_->db().cf(storage::LEADER_SCHEDULE_CF), storage::le8(8), "earlier"));
  CapturedLog log("debug");
  runtime::run_to_completion(run_bft_slot_task(launch(engine, 7), deps_));
  runtime::run_to_completion(run_bft_slot_task(launch(engine, 8), deps_));

  ASSERT_EQ(votes_.size(), 2u);
  EXPECT_EQ(votes_[0].slot, 7u);
  EXPECT_EQ(votes_[0].proposal_hash, "proposal-7");
  EXPECT_FALSE(votes_[1].proposal_hash);
  const std::string leader = util::base58_encode(other);
  EXPECT_EQ(leader_record(7), leader);
  EXPECT_EQ(leader_record(8), "earlier");  // the first record of a slot stays
  EXPECT_EQ(runtime::run_to_completion(engine->read())->current_slot->load(), 8u);
  EXPECT_EQ(log.count("[LEADER] slot=7 leader=" + leader + " self=false elig=1 total=2"), 1u);
  EXPECT_EQ(log.count("[BFT SLOT] slot=7 poh=7 vset_ptr=0x"), 1u);
  EXPECT_EQ(log.count("self_in=true self_stake=0"), 2u);
  EXPECT_EQ(permits_->available(), kBftSlotTaskPermits);
}

TEST_F(BftSlotTaskTest, PublishedSnapshotSelfLeaderAndNoEligibleValidator) {
  auto own = driver_key(3);
  auto engine = driver_engine(own, nullptr, {});
  auto snapshot = std::make_shared<ValidatorSnapshot>();
  snapshot->validators = std::make_shared<const std::vector<genesis::ValidatorInfo>>(
      std::vector<genesis::ValidatorInfo>{driver_validator(own->public_key, kDriverMin),
                                          driver_validator(own->public_key, kDriverMin - 1)});
  snapshot_ = snapshot;
  CapturedLog log("debug");
  runtime::run_to_completion(run_bft_slot_task(launch(engine, 50), deps_));
  EXPECT_EQ(log.count("[BFT SLOT] slot=50 poh=50 vset_ptr=published total=2 eligible=1 self_in=true self_stake=" +
                      std::to_string(kDriverMin)),
            1u);
  EXPECT_EQ(log.count("[LEADER SHORT-CIRCUIT] Skipping inline proposal build for slot 50 (handled centrally)"), 1u);
  EXPECT_EQ(log.count("[BFT TASK START] slot=50"), 1u);

  snapshot_ = nullptr;  // the engine's list, which is empty
  runtime::run_to_completion(run_bft_slot_task(launch(engine, 51), deps_));
  EXPECT_EQ(log.count("[LEADER] no eligible validators slot=51 total=0 self_in=false self_stake=0"), 1u);
  ASSERT_EQ(votes_.size(), 2u);
  EXPECT_EQ(votes_[1].slot, 51u);
}

TEST_F(BftSlotTaskTest, LockTimeoutsEndTheTaskWithoutAVote) {
  auto engine = driver_engine(driver_key(4), nullptr, {});
  CapturedLog log;
  {
    auto writer = engine->try_write();
    auto l = launch(engine, 9);
    l.lock_timeout_ms = 20;
    runtime::run_to_completion(run_bft_slot_task(std::move(l), deps_));
  }
  EXPECT_EQ(log.count("[BFT TIMEOUT] Failed to acquire BFT read lock for slot 9 after 20ms"), 1u);
  {
    auto list_writer = (*engine->try_read())->validator_set->try_write();
    runtime::run_to_completion(run_bft_slot_task(launch(engine, 10), deps_));
  }
  EXPECT_EQ(log.count("[BFT SLOT] Validator snapshot unavailable for slot 10; skipping this tick"), 1u);
  EXPECT_TRUE(votes_.empty());
  EXPECT_EQ(permits_->available(), kBftSlotTaskPermits);
}

runtime::Task<void> driver_write_engine(EngineHandle engine, std::shared_ptr<DriverGate> done) {
  auto guard = co_await engine->write();
  (void)done->try_send(1);
}

TEST_F(BftSlotTaskTest, TheDeadlineReturnsThePermitAndLetsAWaitingWriterIn) {
  auto engine = driver_engine(driver_key(5), nullptr, {});
  auto never = std::make_shared<DriverGate>();
  auto writer_done = std::make_shared<DriverGate>();
  boost::asio::io_context ctx;
  runtime::TaskGroup tasks(ctx.get_executor(), 4);
  // The vote hangs while holding the engine read lock; a writer queues behind it.
  deps_.auto_vote = [&](VornicBft&, std::uint64_t, std::optional<blockchain::Block>) {
    EXPECT_TRUE(tasks.try_spawn(driver_write_engine(engine, writer_done)));
    return driver_wait_gate(never);
  };
  CapturedLog log;
  auto body = [&]() -> runtime::Task<void> {
    auto l = launch(engine, 11);
    l.task_timeout_ms = 200;
    co_await run_bft_slot_task(std::move(l), deps_);
    auto in = co_await runtime::with_timeout(writer_done->recv(), std::chrono::seconds(5));
    EXPECT_TRUE(in);
  };
  runtime::run_to_completion(ctx, body());
  EXPECT_EQ(permits_->available(), kBftSlotTaskPermits);
  EXPECT_EQ(log.count("[BFT DEADLOCK DETECTED] Slot 11 task timed out after 200ms! Permit reclaimed."), 1u);
  runtime::run_to_completion(ctx, tasks.stop());
}

// ---- Slot broadcast and status helpers -------------------------------------------------------

TEST(SlotBroadcastCap, Table) {
  struct Case {
    std::uint64_t finalized, tip, height, sent;
  };
  const Case cases[] = {
      {3001, 1000, 50, 1000}, {3000, 1000, 50, 3000}, {2001, 0, 0, 0},         {2000, 0, 0, 2000},
      {9999, 1000, 100, 9999}, {500, 1000, 10, 500},  {3001, 1000, 99, 1000},
  };
  CapturedLog log;
  for (const Case& c : cases) {
    EXPECT_EQ(cap_finalized_slot(c.finalized, c.tip, c.height), c.sent) << c.finalized << " " << c.tip << " " << c.height;
  }
  EXPECT_EQ(log.count("[SLOT BROADCAST CAP] Capping finalized_slot from 3001 to local_tip_slot 1000 (block_height=50)"),
            1u);
  EXPECT_EQ(log.count("[SLOT BROADCAST CAP] Capping finalized_slot from 2001 to 0 (empty local chain)"), 1u);
}

class SlotBroadcastTest : public ::testing::Test {
 protected:
  SlotBroadcastTest() {
    metrics::metric_cells().cached_block_height.store(0);
    deps_.chain = [this] { return chain_; };
    deps_.node_id = [] { return std::string("node-7"); };
    deps_.broadcast = [this](network::GossipMessage m) -> runtime::Task<Status> {
      sent_.push_back(std::move(m));
      co_return Status{};
    };
  }
  void set_chain(std::uint64_t tip_slot, std::uint64_t height) {
    auto guard = chain_->try_write();
    (*guard)->chain.clear();
    blockchain::Block b;
    b.slot = tip_slot;
    (*guard)->chain.push_back(b);
    (*guard)->highest_index = height;
  }
  void set_finality(std::uint64_t finalized, std::uint64_t hash_slot, const std::string& hash) {
    auto guard = engine_->try_write();
    **(*guard)->finalized_slot.try_write() = finalized;
    (**(*guard)->finalized_hash_by_slot.try_write())[hash_slot] = hash;
  }
  network::gossip::SlotBroadcast last() const { return std::get<network::gossip::SlotBroadcast>(sent_.back().data); }

  EngineHandle engine_ = driver_engine(nullptr, nullptr, {});
  std::shared_ptr<blockchain::ChainLock> chain_ = std::make_shared<blockchain::ChainLock>();
  SlotBroadcastDeps deps_;
  std::vector<network::GossipMessage> sent_;
};

TEST_F(SlotBroadcastTest, CapsOnAShortChainAndSendsTheCappedHash) {
  set_chain(1000, 50);
  set_finality(3001, 1000, "hash-1000");
  runtime::run_to_completion(cap_broadcast_finalized_slot(35, engine_, deps_));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].protocol_version, 1);
  EXPECT_EQ(sent_[0].ttl, 5);
  EXPECT_EQ(sent_[0].sender, "node-7");
  EXPECT_TRUE(sent_[0].known_peers.empty());
  EXPECT_EQ(last().current_slot, 35u);
  EXPECT_EQ(last().finalized_slot, 1000u);
  EXPECT_EQ(last().finalized_hash, "hash-1000");
  EXPECT_GT(last().timestamp, 0u);

  set_chain(1000, 150);  // cached height 0: the chain's own height counts
  runtime::run_to_completion(cap_broadcast_finalized_slot(40, engine_, deps_));
  EXPECT_EQ(last().finalized_slot, 3001u);
  EXPECT_EQ(last().finalized_hash, "");
}

TEST_F(SlotBroadcastTest, ABusyChainLockOrNoNetworkSkipsTheCap) {
  set_chain(1000, 50);
  set_finality(3001, 1000, "hash-1000");
  CapturedLog log("debug");
  {
    auto writer = chain_->try_write();
    runtime::run_to_completion(cap_broadcast_finalized_slot(45, engine_, deps_));
  }
  EXPECT_EQ(last().finalized_slot, 3001u);
  EXPECT_EQ(log.count("[SLOT BROADCAST CAP] Skipping cap: chain state lock unavailable; finalized_slot=3001 "
                      "cached_height=0"),
            1u);
  deps_.broadcast = nullptr;  // no gossip network: nothing is sent
  runtime::run_to_completion(cap_broadcast_finalized_slot(50, engine_, deps_));
  EXPECT_EQ(sent_.size(), 1u);
}

TEST(BlockVoteStake, CountsEachYesVoterOnceWithItsEligibleStake) {
  const LeaderKey a = driver_key(1)->public_key, b = driver_key(2)->public_key, c = driver_key(3)->public_key,
                  stranger = driver_key(4)->public_key;
  auto handle = driver_engine(nullptr, nullptr,
                              {driver_validator(a, kDriverMin), driver_validator(b, 2 * kDriverMin), driver_validator(c, kDriverMin - 1)});
  VornicBft& engine = **handle->try_write();
  Hash32 block{};
  block.fill(0xAB);
  Hash32 other{};
  other.fill(0xCD);
  auto vote = [](const LeaderKey& who, const Hash32& hash, bool yes) {
    SignedVote v;
    v.validator = who;
    v.block_hash = hash;
    v.is_yes = yes;
    return v;
  };
  (**engine.vote_pool.try_write())[5] = {vote(a, block, true),        vote(a, block, true), vote(b, other, true),
                                         vote(b, block, false),       vote(c, block, true), vote(stranger, block, true)};
  const std::string hex = util::hex_encode(block);
  auto run = [&](std::uint64_t slot, const std::string& text) {
    return runtime::run_to_completion(block_vote_stake(engine, slot, text));
  };
  EXPECT_EQ(run(5, hex), (std::pair<std::uint64_t, std::uint64_t>{kDriverMin, 3 * kDriverMin}));
  EXPECT_EQ(run(5, util::base58_encode(block)), (std::pair<std::uint64_t, std::uint64_t>{kDriverMin, 3 * kDriverMin}));
  EXPECT_EQ(run(5, std::string(64, 'g')), (std::pair<std::uint64_t, std::uint64_t>{0, 3 * kDriverMin}));
  EXPECT_EQ(run(5, "short"), (std::pair<std::uint64_t, std::uint64_t>{0, 3 * kDriverMin}));
  EXPECT_EQ(run(6, hex), (std::pair<std::uint64_t, std::uint64_t>{0, 3 * kDriverMin}));

  // The validator-set manager's list comes first when it has records.
  runtime::RwLock<std::vector<genesis::ValidatorInfo>> manager{std::vector<genesis::ValidatorInfo>{
      driver_validator(a, 5 * kDriverMin)}};
  EXPECT_EQ(runtime::run_to_completion(block_vote_stake(engine, 5, hex, &manager)),
            (std::pair<std::uint64_t, std::uint64_t>{5 * kDriverMin, 5 * kDriverMin}));
  EXPECT_EQ(runtime::run_to_completion(bft_finalized_slot(engine)), 0u);
  EXPECT_FALSE(runtime::run_to_completion(bft_finalized_hash(engine, 1)));
}

}  // namespace
}  // namespace velta::vornic
