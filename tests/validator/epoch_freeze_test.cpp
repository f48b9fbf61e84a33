#include "validator/epoch_freeze.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;

class EpochStageTest : public ::testing::Test {
 protected:
  EpochStageTest() {
    auto guard = manager_->cached_set->try_write();
    (*guard)->validators = {info(2, 3 * kMin), info(3, kMin)};
    (*guard)->total_stake = 4 * kMin;
    (*guard)->epoch = 7;
  }
  EpochStageHooks hooks(std::optional<std::uint64_t> slot, bool fail = false) {
    EpochStageHooks h;
    h.current_slot = [slot] { return slot; };
    h.transition = [this, fail](std::uint64_t epoch) -> runtime::Task<Status> {
      transitions_.push_back(epoch);
      co_await runtime::test::yield_now();
      if (fail) co_return Err(std::string("queue unreadable"));
      co_return Status{};
    };
    return h;
  }
  ValidatorSet frozen() { return *manager_->epoch_snapshot->try_read().value(); }
  void run(const EpochStageHooks& h) { runtime::run_to_completion(epoch_stage(*manager_, h)); }

  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  std::vector<std::uint64_t> transitions_;
};

TEST_F(EpochStageTest, EpochZeroRepeatsAndTheNextEpochFreezesOnce) {
  test_support::CapturedLog log("info");
  run(hooks(172'799));
  run(hooks(172'799));
  EXPECT_EQ(transitions_, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(manager_->last_frozen_epoch.load(), 0U);
  run(hooks(172'800));
  run(hooks(172'801));
  EXPECT_EQ(transitions_, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(manager_->last_frozen_epoch.load(), 1U);
  const auto set = frozen();
  EXPECT_EQ(set.epoch, 1U);
  EXPECT_EQ(set.validators.size(), 2U);
  EXPECT_EQ(set.total_stake, 4 * kMin);
  EXPECT_EQ(log.count("[EPOCH SNAPSHOT] Froze validator set for epoch 1 \u2014 2 validators, total_stake=4000000000"), 1U);
  EXPECT_EQ(log.count("[EPOCH TRANSITION] Staking epoch transition completed for epoch 1"), 1U);
}

TEST_F(EpochStageTest, WithoutASlotSourceTheDirectoryEpochStandsIn) {
  run(hooks(std::nullopt));
  EXPECT_EQ(transitions_, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(frozen().epoch, 7U);
}

TEST_F(EpochStageTest, TheActivationSlotSkipsTheTransitionButNotTheFreeze) {
  auto h = hooks(5 * 172'800);
  h.transition = nullptr;
  run(h);
  EXPECT_EQ(manager_->last_frozen_epoch.load(), 5U);
  EXPECT_EQ(frozen().epoch, 5U);
}

TEST_F(EpochStageTest, AFailedTransitionStillFreezes) {
  test_support::CapturedLog log("warn");
  run(hooks(3 * 172'800, true));
  run(hooks(3 * 172'800, true));
  EXPECT_EQ(transitions_.size(), 1U);
  EXPECT_EQ(manager_->last_frozen_epoch.load(), 3U);
  EXPECT_EQ(log.count("[EPOCH TRANSITION] Staking epoch transition failed for epoch 3: queue unreadable"), 1U);
}

TEST_F(EpochStageTest, TwoOverlappingCyclesApplyOneTransition) {
  boost::asio::io_context ctx{1};
  const auto h = hooks(9 * 172'800);
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
      co_await epoch_stage(*manager_, h);
      ++done;
    });
  }
  ctx.run();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(transitions_, (std::vector<std::uint64_t>{9}));
}

}  // namespace
}  // namespace velta::validator
