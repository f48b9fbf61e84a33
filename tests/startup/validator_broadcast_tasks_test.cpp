#include "startup/validator_broadcast_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "crypto/ed25519.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> broadcast_key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

constexpr std::uint64_t kBroadcastMinStake = 1'000'000'000;

class ValidatorBroadcastTest : public ::testing::Test {
 protected:
  ValidatorBroadcastTest() {
    runtime::use_test_clock(ctx_, clock_);
    (*manager_->cached_set->try_write())->validators = {genesis::ValidatorInfo(broadcast_key_of(2), 3 * kBroadcastMinStake, true)};
    hooks_.manager = [this]() { return registered_ ? manager_ : nullptr; };
    hooks_.broadcast = [this](const genesis::ValidatorSet& set) -> runtime::Task<void> {
      sent_.push_back(set);
      co_return;
    };
    hooks_.chain_set = [this] { return chain_set_; };
  }
  void advance(std::chrono::seconds by) { runtime::run_to_completion(ctx_, clock_->advance(by)); }

  boost::asio::io_context ctx_{1};
  std::shared_ptr<runtime::TestClock> clock_ = std::make_shared<runtime::TestClock>();
  std::shared_ptr<validator::ValidatorSetManager> manager_ =
      std::make_shared<validator::ValidatorSetManager>(nullptr, std::make_shared<validator::SetLock>(), nullptr);
  validator::SharedSetLock chain_set_ = std::make_shared<validator::SetLock>();
  bool registered_ = false;
  ValidatorBroadcastHooks hooks_;
  std::vector<genesis::ValidatorSet> sent_;
};

TEST_F(ValidatorBroadcastTest, TheSeriesWithTheDirectoryRegisteredAt95Seconds) {
  (*chain_set_->try_write())->validators = {genesis::ValidatorInfo(broadcast_key_of(2), 3 * kBroadcastMinStake),
                                            genesis::ValidatorInfo(broadcast_key_of(3), kBroadcastMinStake)};
  test_support::CapturedLog log("info");
  bool done = false;
  runtime::test::spawn(ctx_, [&]() -> runtime::Task<void> {
    co_await periodic_validator_broadcast(hooks_);
    done = true;
  });
  ctx_.poll();
  for (int i = 0; i < 3; ++i) advance(30s);
  EXPECT_EQ(log.count("[PERIODIC BROADCAST] VSM not available"), 3U);
  advance(5s);
  registered_ = true;  // at 95 s
  for (int i = 0; i < 7; ++i) advance(30s);
  ASSERT_TRUE(done);
  ASSERT_EQ(sent_.size(), 7U);
  EXPECT_FALSE(log.contains("#3/10"));
  EXPECT_TRUE(log.contains("[PERIODIC BROADCAST #4/10] Sent validator set (2 validators, total_stake: 4000000000)"));
  EXPECT_TRUE(log.contains("[PERIODIC BROADCAST #10/10]"));
  EXPECT_TRUE(log.contains("[PERIODIC BROADCAST] Completed 10 broadcasts, task ending"));
  EXPECT_EQ(log.count("[GENESIS BROADCAST] Added genesis validator "), 7U);  // key 3 only, once per broadcast
  EXPECT_EQ(sent_[0].total_stake, 4 * kBroadcastMinStake);
}

TEST_F(ValidatorBroadcastTest, TheStartupSnapshotNeedsTheDirectory) {
  test_support::CapturedLog log("info");
  runtime::test::spawn(ctx_, [&]() { return startup_validator_broadcast(hooks_); });
  ctx_.poll();
  advance(2s);
  EXPECT_TRUE(log.contains("[BOOTSTRAP BROADCAST] VSM not ready; skipping startup snapshot"));
  registered_ = true;
  runtime::test::spawn(ctx_, [&]() { return startup_validator_broadcast(hooks_); });
  ctx_.poll();
  advance(1s);
  EXPECT_TRUE(sent_.empty());
  advance(1s);
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_TRUE(log.contains("[BOOTSTRAP BROADCAST] Startup validator snapshot broadcast EMITTED (1 validators)"));
}

TEST_F(ValidatorBroadcastTest, TheCacheBroadcastRefusesAnEmptySet) {
  test_support::ScopedEnv env{{"VALIDATOR_BROADCAST_SECS", std::nullopt}};
  test_support::CapturedLog log("error");
  runtime::test::spawn(ctx_, [&]() { return validator_cache_broadcast(chain_set_, hooks_); });
  ctx_.poll();  // the first tick fires at once
  EXPECT_EQ(log.count("[BROADCAST BLOCKED] Refusing to broadcast corrupted validator set (0 validators < 1 minimum). "
                      "Auto-recovery will restore from database."),
            1U);
  (*chain_set_->try_write())->validators = {genesis::ValidatorInfo(broadcast_key_of(4), kBroadcastMinStake)};
  advance(44s);
  EXPECT_TRUE(sent_.empty());
  advance(1s);
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sent_[0].validators.size(), 1U);
  ctx_.stop();
}

TEST(ValidatorBroadcastPeriod, FromTheEnvironment) {
  for (const auto& [value, secs] : {std::pair<std::optional<std::string>, std::int64_t>{std::nullopt, 45},
                                    {"+10", 10}, {"abc", 45}, {"0", 45}, {" 5", 45}}) {
    test_support::ScopedEnv env{{"VALIDATOR_BROADCAST_SECS", value}};
    EXPECT_EQ(validator_broadcast_period().count(), secs) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace velta::startup
