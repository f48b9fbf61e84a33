// The timed vote broadcasts, the gossip message task and the vote credit.
#include <gtest/gtest.h>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/vote_tasks.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

class CreditManager : public ValidatorSetManager {
 public:
  explicit CreditManager(bool quellon) : quellon_(quellon) {}
  runtime::Task<Status> refresh_validator_set() override { co_return Status{}; }
  runtime::Task<std::size_t> cached_validator_count() override { co_return 0; }
  bool has_quellon_manager() const override { return quellon_; }
  runtime::Task<Status> credit_validator_vote(std::string hash, std::string voter, std::uint64_t slot,
                                              std::uint64_t now_secs) override {
    (void)now_secs;
    credited.push_back(hash + "/" + voter + "/" + std::to_string(slot));
    co_return Err("Validator not found");  // dropped silently
  }
  std::vector<std::string> credited;

 private:
  bool quellon_;
};

// Runs `task` on a context whose timers follow a test clock, advancing it until the task ends.
void run_timed(runtime::Task<void> task) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  runtime::TaskGroup group(ctx.get_executor(), 1);
  bool done = false;
  ASSERT_TRUE(group.try_spawn([](runtime::Task<void> t, bool& d) -> runtime::Task<void> {
    co_await std::move(t);
    d = true;
  }(std::move(task), done)));
  ctx.poll();
  for (int i = 0; i < 10 && !done; ++i) {
    runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(500)));
    ctx.poll();
  }
  EXPECT_TRUE(done);
}

TEST(VoteBroadcastTasks, TimedOutOrSent) {
  const SignedVote vote{};
  VoteBroadcast never = [](SignedVote sent) -> runtime::Task<void> {
    (void)sent;
    co_await runtime::sleep(std::chrono::hours(1)); };
  VoteBroadcast quick = [](SignedVote sent) -> runtime::Task<void> {
    (void)sent;
    co_return;
  };
  {
    test_support::CapturedLog log;
    run_timed(leader_vote_broadcast_task(never, vote, 9));
    run_timed(follower_vote_broadcast_task(never, vote, 9));
    EXPECT_EQ(log.count("[BROADCAST] Leader backup-vote broadcast timed out for slot 9"), 1u);
    EXPECT_EQ(log.count("[BROADCAST] Follower vote broadcast timed out for slot 9"), 1u);
    EXPECT_FALSE(log.contains("[BROADCAST] Sent"));
  }
  test_support::CapturedLog log;
  run_timed(leader_vote_broadcast_task(quick, vote, 9));
  run_timed(follower_vote_broadcast_task(quick, vote, 9));
  run_timed(leader_vote_broadcast_task(nullptr, vote, 9));  // no gossip network: nothing sent
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[VOTE DEBUG] Step 21: broadcast_vote completed");
  EXPECT_EQ(lines[1], "[BROADCAST] Sent our leader vote for slot 9 to peers");
  EXPECT_EQ(lines[2], "[BROADCAST] Sent our multi-node vote for slot 9 to peers");

  int sent = 0;
  GossipBroadcast gossip = [&](network::GossipMessage message) -> runtime::Task<void> {
    (void)message;
    ++sent;
    co_return;
  };
  run(gossip_broadcast_task(gossip, network::GossipMessage{}));
  run(gossip_broadcast_task(nullptr, network::GossipMessage{}));
  EXPECT_EQ(sent, 1);
}

TEST(VoteCreditTask, WithAndWithoutAManager) {
  const Ed25519PublicKeyBytes voter{};
  test_support::CapturedLog log;
  auto manager = std::make_shared<CreditManager>(true);
  set_validator_set_manager(manager);
  run(vote_credit_task(hx('a'), 12, voter, nullptr));
  ASSERT_EQ(manager->credited.size(), 1u);
  EXPECT_EQ(manager->credited[0], hx('a') + "/11111111111111111111111111111111/12");

  auto without_quellon = std::make_shared<CreditManager>(false);
  set_validator_set_manager(without_quellon);
  run(vote_credit_task(hx('a'), 12, voter, nullptr));
  EXPECT_TRUE(without_quellon->credited.empty());

  EXPECT_TRUE(log.messages().empty());

  set_validator_set_manager(nullptr);
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  test_support::CapturedLog transient_log;
  run(vote_credit_task(hx('a'), 12, voter, db));  // a transient manager over the database
  EXPECT_TRUE(transient_log.messages().empty());
}

}  // namespace
}  // namespace velta::vornic
