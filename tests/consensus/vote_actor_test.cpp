#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/support.hpp"
#include "consensus/vote_actor.hpp"
#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/hex.hpp"

namespace velta::consensus {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using runtime::Task;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using util::log::Level;

Task<void> actor_test_yield() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

VoteSubmission genesis_vote(std::uint8_t validator, std::uint64_t slot) {
  return VoteSubmission{kGenesis, util::hex_encode(vid(validator)), "sig", vid(validator), slot, 5, slot - 1, slot};
}

// An actor whose task runs only when the test polls its context: stalled until then.
struct StalledActor {
  StalledActor() { registry.spawn_vote_actor(manager, tasks); }
  ~StalledActor() { tasks.cancel_all(); }
  const ConsensusManager& state() { return **manager->try_read(); }

  boost::asio::io_context actor_ctx{1};
  runtime::TaskGroup tasks{actor_ctx.get_executor(), 64};
  ManagerHandle manager = make_manager_handle(ConsensusManager({}, kGenesis, 1));
  ConsensusRegistry registry;
};

TEST(VoteActor, WithoutAnActorVotesFailAndDeliveriesAreDropped) {
  ConsensusRegistry registry;
  auto result = runtime::run_to_completion(registry.submit_vote_to_actor(genesis_vote(1, 3)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "vote actor not initialized");
  registry.deliver_add_block(hx(1), kGenesis, 1);
  registry.queue_prune_consensus_data(50);
  EXPECT_EQ(registry.queued_commands(), 0u);
}

TEST(VoteActor, FullChannelShedsVotesAndPrunesButNotBlocks) {
  StalledActor a;
  for (std::uint64_t i = 0; i < VOTE_ACTOR_CHANNEL_CAPACITY; ++i) a.registry.queue_prune_consensus_data(i);
  ASSERT_EQ(a.registry.queued_commands(), VOTE_ACTOR_CHANNEL_CAPACITY);

  CapturedLog log;
  auto vote = runtime::run_to_completion(a.registry.submit_vote_to_actor(genesis_vote(1, 77)));
  ASSERT_FALSE(vote);
  EXPECT_EQ(vote.error(), "vote actor channel full");
  EXPECT_TRUE(log.has("[VoteActor] channel full (capacity 10 000) — dropping vote for slot 77", Level::warn));
  a.registry.queue_prune_consensus_data(5);
  EXPECT_TRUE(log.has("[VoteActor] channel full — dropping prune_consensus_data for slot 5", Level::warn));

  // A plain thread waits for room.
  std::atomic<bool> delivered{false};
  std::thread plain([&] {
    a.registry.deliver_add_block(hx(1), kGenesis, 1);
    delivered = true;
  });
  std::this_thread::sleep_for(50ms);  // long enough to see it has not returned
  EXPECT_FALSE(delivered);

  // A runtime thread returns at once; the block goes in later from a task.
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  auto rt = runtime::Runtime::create(options).value();
  auto deliver_on_runtime = [&]() -> Task<void> {
    a.registry.deliver_add_block(hx(2), kGenesis, 2);
    co_return;
  };
  rt->block_on(deliver_on_runtime());
  EXPECT_EQ(a.registry.queued_commands(), VOTE_ACTOR_CHANNEL_CAPACITY);

  a.actor_ctx.poll();
  plain.join();
  a.actor_ctx.poll();
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(a.state().fork_choice.nodes().contains(hx(1)));
  EXPECT_TRUE(a.state().fork_choice.nodes().contains(hx(2)));
  EXPECT_EQ(a.registry.queued_commands(), 0u);
}

TEST(VoteActor, FinalizedSlotUpdatesKeepTheHighestSlot) {
  StalledActor a;
  a.registry.deliver_update_finalized_slot_and_hash(hx(10), 10);
  a.registry.deliver_update_finalized_slot_and_hash(hx(7), 7);
  a.actor_ctx.poll();
  EXPECT_EQ(a.state().finalized_slot, 10u);
  EXPECT_EQ(a.state().finalized_hashes, (std::map<std::uint64_t, std::string>{{7, hx(7)}, {10, hx(10)}}));
  a.registry.deliver_verified_snapshot_force_reset_finality(hx(3), 3);
  a.actor_ctx.poll();
  EXPECT_EQ(a.state().finalized_slot, 3u);
}

TEST(VoteActor, ALateReplyIsBackpressureButTheVoteStillCounts) {
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  runtime::TaskGroup tasks(ctx.get_executor(), 16);
  ConsensusRegistry registry;
  auto manager = make_manager_handle(ConsensusManager({}, kGenesis, 1));
  registry.spawn_vote_actor(manager, tasks);

  std::optional<Result<bool>> late, next;
  auto submit_late = [&]() -> Task<void> { late = co_await registry.submit_vote_to_actor(genesis_vote(1, 7)); };
  auto body = [&]() -> Task<void> {
    {
      auto held = co_await manager->write();  // the actor waits for this lock
      EXPECT_TRUE(tasks.try_spawn(submit_late()));
      while (clock->pending() < 1) co_await actor_test_yield();
      co_await clock->advance(VOTE_REPLY_TIMEOUT - 1ms);
      EXPECT_FALSE(late.has_value());
      co_await clock->advance(1ms);
    }
    next = co_await registry.submit_vote_to_actor(genesis_vote(2, 8));
  };
  runtime::run_to_completion(ctx, body());
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error(), "vote actor backpressure for slot 7");
  ASSERT_TRUE(next && *next);
  auto state = manager->try_read();
  EXPECT_EQ((*state)->validator_stakes.at(vid(1)), 5u);
  EXPECT_EQ((*state)->fork_choice.nodes().at(kGenesis).weight, 10u);
  tasks.cancel_all();
}

TEST(VoteActor, AVoteLostWithItsActorReportsTheDroppedReply) {
  boost::asio::io_context ctx{1};
  runtime::TaskGroup actor_tasks(ctx.get_executor(), 4), submitters(ctx.get_executor(), 4);
  ConsensusRegistry registry;
  auto manager = make_manager_handle(ConsensusManager({}, kGenesis, 1));
  registry.spawn_vote_actor(manager, actor_tasks);
  std::optional<Result<bool>> result;
  auto submit = [&]() -> Task<void> { result = co_await registry.submit_vote_to_actor(genesis_vote(1, 4)); };
  auto body = [&]() -> Task<void> {
    auto held = co_await manager->write();
    EXPECT_TRUE(submitters.try_spawn(submit()));
    while (registry.queued_commands() != 0 || !result.has_value()) {
      if (registry.queued_commands() == 0) actor_tasks.cancel_all();  // the actor holds the vote: end it
      co_await actor_test_yield();
    }
  };
  runtime::run_to_completion(ctx, body());
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "vote actor dropped reply channel");
}

TEST(VoteActor, RegistrationFillsTheGlobalSlotOnlyWithADatabase) {
  boost::asio::io_context ctx{1};
  runtime::TaskGroup tasks(ctx.get_executor(), 8);
  ConsensusRegistry registry;
  CapturedLog log;

  ManagerHandle placeholder = registry.register_global_consensus_manager(false, tasks);
  EXPECT_FALSE(registry.get_global_consensus_manager());
  EXPECT_TRUE(log.has("VornicBft adaptive consensus threshold: 51.0% (will adapt to network size)", Level::info));
  EXPECT_TRUE(log.has("[CONSENSUS INIT] db=None (placeholder VornicBft) -> NOT registering global consensus manager",
                      Level::warn));
  EXPECT_EQ((*placeholder->try_read())->fork_choice.genesis_hash(), placeholder_genesis_hash());

  ManagerHandle registered = registry.register_global_consensus_manager(true, tasks);
  EXPECT_EQ(registry.get_global_consensus_manager(), registered);
  EXPECT_NE(registered, placeholder);
  EXPECT_TRUE(log.has("[CONSENSUS INIT] Registered GLOBAL ConsensusManager (authoritative VornicBft, db=Some)",
                      Level::info));
  EXPECT_TRUE(log.has("[VoteActor] already spawned — skipping", Level::debug));

  EXPECT_EQ(registry.register_global_consensus_manager(true, tasks), registered);
  EXPECT_TRUE(log.has("[CONSENSUS INIT] Global ConsensusManager already set; reusing it for VornicBft", Level::warn));
  EXPECT_EQ(log.count("[CONSENSUS INIT] Vote Actor spawned for scalable ConsensusManager write access"), 3u);

  // The actor stays bound to the placeholder manager it was started with.
  registry.deliver_update_finalized_slot_and_hash(hx(9), 9);
  ctx.poll();
  EXPECT_EQ((*placeholder->try_read())->finalized_slot, 9u);
  EXPECT_EQ((*registered->try_read())->finalized_slot, 0u);
  tasks.cancel_all();
}

// A chain of ten blocks; validator 1 (stake 2) voted nine times along it (8 confirmations),
// validator 2 (stake 5) eight times (exactly 7).
ManagerHandle voted_manager() {
  ConsensusManager m({}, kGenesis, 1);
  std::string parent = kGenesis;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    EXPECT_TRUE(m.consensus_add_block(hx(i), parent, i));
    parent = hx(i);
  }
  for (std::uint64_t i = 1; i <= 9; ++i) EXPECT_TRUE(m.fork_choice.add_vote_weight(hx(i), 2, vid(1)));
  for (std::uint64_t i = 1; i <= 8; ++i) EXPECT_TRUE(m.fork_choice.add_vote_weight(hx(i), 5, vid(2)));
  return make_manager_handle(std::move(m));
}

Hash32 raw(const std::string& hex) {
  Hash32 h{};
  EXPECT_TRUE(util::hex_decode_into(hex, h));
  return h;
}

TEST(VoteActor, ForkChoiceQuestions) {
  ConsensusRegistry registry;
  ScopedEnv lockout("VELTA_EXPIRING_LOCKOUT", " yes ");
  EXPECT_FALSE(registry.fork_choice_supermajority(raw(hx(1)), 3));  // no manager yet
  registry.set_global_consensus_manager(voted_manager());

  struct Case {
    std::string block;
    std::uint64_t total;
    bool expected;
  };
  // Bound = ceil(2T/3): T = 3 needs 2 (validator 1 alone); T = 6 needs 4, and validator 2's
  // exactly 7 confirmations do not count.
  for (const Case& c : {Case{hx(1), 3, true}, Case{hx(9), 3, true}, Case{hx(10), 3, false}, Case{hx(1), 6, false},
                       Case{hx(1), 0, false}, Case{hx(1), UINT64_MAX, false}}) {
    EXPECT_EQ(registry.fork_choice_supermajority(raw(c.block), c.total), c.expected) << c.block << " " << c.total;
  }

  if (!node::node_identity().has_node_keypair()) node::init_global_node_keypair(crypto::ed25519_generate());
  EXPECT_TRUE(registry.fork_choice_authorizes_migration(raw(hx(5))));  // no own vote state
  EXPECT_FALSE(registry.fork_choice_authorizes_migration(raw(hx(77))));  // unknown block
  {
    auto busy = registry.get_global_consensus_manager()->try_write();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(registry.fork_choice_authorizes_migration(raw(hx(5))));
    EXPECT_FALSE(registry.fork_choice_supermajority(raw(hx(1)), 3));
  }

  for (const char* off : {"Yes", "on", ""}) {
    ScopedEnv switch_off("VELTA_EXPIRING_LOCKOUT", off);
    EXPECT_FALSE(expiring_lockout_enabled()) << off;
    EXPECT_FALSE(registry.fork_choice_authorizes_migration(raw(hx(5)))) << off;
    EXPECT_TRUE(registry.fork_choice_supermajority(raw(hx(10)), 0)) << off;
  }
}

}  // namespace
TEST(VoteActor, AttestedWeightReadsTheRecordedWeightOfOneBlock) {
  ConsensusManager recorded({}, kGenesis, 1);
  recorded.finality_tracker.process_vote_deduped(7, hx(1), 40, 100, util::hex_encode(vid(1)));
  recorded.finality_tracker.process_vote_deduped(7, hx(1), 25, 100, util::hex_encode(vid(2)));
  const ManagerHandle with_weights = make_manager_handle(std::move(recorded));
  const ManagerHandle empty = make_manager_handle(ConsensusManager({}, kGenesis, 1));
  struct Case {
    const char* name;
    ManagerHandle manager;
    std::uint64_t slot;
    std::string hash;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"no manager", nullptr, 7, hx(1), 0}, Case{"undecodable hash", with_weights, 7, "zz", 0},
                        Case{"short hex", with_weights, 7, "abcd", 0}, Case{"empty map", empty, 7, hx(1), 0},
                        Case{"other slot", with_weights, 8, hx(1), 0}, Case{"other block", with_weights, 7, hx(2), 0},
                        Case{"recorded", with_weights, 7, hx(1), 65}}) {
    EXPECT_EQ(runtime::run_to_completion(attested_weight(c.manager, c.slot, c.hash)), c.expected) << c.name;
  }
  auto busy = with_weights->try_write();
  ASSERT_TRUE(busy);
  EXPECT_EQ(runtime::run_to_completion(attested_weight(with_weights, 7, hx(1), 0ms)), 0u);
}

}  // namespace velta::consensus
