#include "validator/self_record.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

class SelfRecordTest : public ::testing::Test {
 protected:
  SelfRecordTest() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(42);
    key_ = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
    clock_.set_unix_millis(1'000'000);
    send_ = [this](network::GossipMessage message) -> runtime::Task<Result<void, network::GossipError>> {
      sent_.push_back(std::move(message));
      co_return Err(network::GossipError::no_peers_available());
    };
  }
  void set(std::vector<ValidatorInfo> validators, std::uint64_t epoch) {
    auto guard = manager_.cached_set->try_write();
    (*guard)->validators = std::move(validators);
    (*guard)->epoch = epoch;
  }
  void call(bool force) { runtime::run_to_completion(broadcast_self_record(manager_, force, key_, "node-a", send_)); }
  const network::gossip::ValidatorRecord& record(std::size_t i) {
    return std::get<network::gossip::ValidatorRecord>(sent_.at(i).data);
  }

  util::FakeWallClock clock_;
  util::ScopedWallClock scoped_{clock_};
  crypto::Ed25519KeyPair key_;
  ValidatorSetManager manager_{nullptr, std::make_shared<SetLock>(), nullptr};
  std::vector<network::GossipMessage> sent_;
  GossipSend send_;
};

TEST_F(SelfRecordTest, SignedRecordOfTheOwnEntry) {
  set({test::info(1, 5), ValidatorInfo(key_.public_key, 7'000, false)}, 12);
  call(false);
  ASSERT_EQ(sent_.size(), 1U);
  const auto& r = record(0);
  EXPECT_EQ(r.pubkey_b58, util::base58_encode(key_.public_key));
  EXPECT_EQ(r.stake, 7'000U);
  EXPECT_FALSE(r.is_online);
  EXPECT_EQ(r.wallclock_ms, 1'000'000U);
  EXPECT_EQ(r.epoch, 12U);
  EXPECT_EQ(sent_[0].sender, "node-a");
  EXPECT_EQ(sent_[0].ttl, 5);
  EXPECT_EQ(sent_[0].protocol_version, 1);
  const Bytes message = self_record_message(key_.public_key, 7'000, false, 1'000'000, 12);
  ASSERT_EQ(message.size(), 57U);
  EXPECT_TRUE(crypto::ed25519_verify(key_.public_key, message, *util::base58_decode(r.signature_b58)));
  EXPECT_EQ(manager_.last_self_record_broadcast_ms.load(), 1'000'000U);
  auto stored = manager_.last_self_record->try_read();
  ASSERT_TRUE(stored && **stored);
  EXPECT_EQ((**stored)->stake, 7'000U);
  EXPECT_EQ((**stored)->epoch, 12U);
}

TEST_F(SelfRecordTest, RateLimitOfFiveSeconds) {
  set({ValidatorInfo(key_.public_key, 1, true)}, 1);
  call(false);
  clock_.set_unix_millis(1'000'000 + 4'999);
  call(false);
  EXPECT_EQ(sent_.size(), 1U);
  clock_.set_unix_millis(1'000'000 + 5'000);
  call(false);
  EXPECT_EQ(sent_.size(), 2U);
  call(true);  // forced: whatever the elapsed time
  EXPECT_EQ(sent_.size(), 3U);
}

TEST_F(SelfRecordTest, OutsideTheSetNothingIsSentOrRecorded) {
  set({test::info(1, 5)}, 3);
  test_support::CapturedLog log("warn");
  call(true);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(log.contains("DEBUG: Did NOT find myself in validator set. PK: " + util::base58_encode(key_.public_key)));
  EXPECT_EQ(manager_.last_self_record_broadcast_ms.load(), 0U);
}

TEST_F(SelfRecordTest, ClockBeforeTheEpochHoldsUnforcedCalls) {
  set({ValidatorInfo(key_.public_key, 1, true)}, 1);
  clock_.set_unix_millis(-10);
  call(false);
  EXPECT_TRUE(sent_.empty());
  test_support::CapturedLog log("debug");
  call(true);
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(record(0).wallclock_ms, 0U);
  // Without peers there is nobody to tell: a debug line, not a warning.
  EXPECT_TRUE(log.has("Failed to broadcast self ValidatorRecord: No peers available for gossip broadcast",
                      util::log::Level::debug));
}

}  // namespace
}  // namespace velta::validator
