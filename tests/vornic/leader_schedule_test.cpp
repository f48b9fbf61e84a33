#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "blockchain/execution/block_helpers.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/testing.hpp"
#include "staking/min_stake.hpp"
#include "staking/stake_records.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "vornic/leader_schedule.hpp"

namespace velta::vornic {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;

const std::uint64_t kScheduleTestMin = staking::min_validator_stake();
constexpr std::uint64_t kScheduleTestEpochSlots = kSlotsPerLeaderEpoch;

staking::PublicKey schedule_test_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

std::array<std::uint8_t, 8> schedule_stake_bytes(std::uint64_t v) { return storage::le8(v); }

class LeaderScheduleTest : public ::testing::Test {
 protected:
  LeaderScheduleTest() {
    db_ = storage::Database::initialize((dir_.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
    staking_ = std::make_shared<staking::StakingManager>(db_, [](std::string_view) { return std::nullopt; });
    published_schedule_cache().clear();
  }
  ~LeaderScheduleTest() override { published_schedule_cache().clear(); }

  void put_stake(const std::string& key, storage::BytesRef value) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::STAKE_CF), key, value));
  }
  void put_total(const staking::PublicKey& key, std::uint64_t stake) {
    put_stake(staking::validator_total_key(key), schedule_stake_bytes(stake));
  }
  std::size_t schedule_records() const {
    std::size_t n = 0;
    auto cursor = db_->db().cursor(db_->db().cf(storage::LEADER_SCHEDULE_CF));
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) ++n;
    return n;
  }
  std::optional<std::string> record(std::uint64_t slot) const {
    return blockchain::read_leader_schedule_entry(*db_, slot);
  }

  LeaderScheduleDeps deps(const storage::DbWriterSender* writer) {
    LeaderScheduleDeps d;
    d.db = db_;
    d.staking = staking_;
    d.writer = writer;
    d.pause = [this](runtime::Duration wait) -> runtime::Task<void> {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      co_return;
    };
    return d;
  }

  TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<staking::StakingManager> staking_;
  std::vector<std::int64_t> pauses_;
};

// A writer that applies the first `good` batches and fails every later one.
class ScheduleFailingWriter {
 public:
  ScheduleFailingWriter(std::shared_ptr<storage::Database> db, int good) {
    auto [tx, rx] = storage::db_writer_channel();
    sender = std::move(tx);
    thread_ = std::thread([db, good, rx = std::move(rx)]() mutable {
      int seen = 0;
      while (auto command = rx.recv()) {
        if (auto* batch = std::get_if<storage::ApplyBatchAck>(&*command)) {
          if (++seen <= good) {
            (void)db->db().write(batch->batch);
            batch->ack.send_ok();
          } else {
            batch->ack.send_error("disk full");
          }
        }
      }
    });
  }
  ~ScheduleFailingWriter() {
    sender = storage::DbWriterSender();
    thread_.join();
  }
  storage::DbWriterSender sender;

 private:
  std::thread thread_;
};

TEST(LeaderScheduleCompute, DrawsByStakeOverTextOrder) {
  EXPECT_TRUE(compute_epoch_leader_schedule(0, {}).empty());
  auto single = compute_epoch_leader_schedule(3, {{"only", 5}});
  ASSERT_EQ(single.size(), kScheduleTestEpochSlots);
  EXPECT_TRUE(std::all_of(single.begin(), single.end(), [](const std::string& s) { return s == "only"; }));

  const std::vector<ScheduleCandidate> sorted = {{"a", 3}, {"b", 1}};
  const std::pair<std::uint64_t, std::size_t> residues[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {9, 1}};
  for (auto [m, index] : residues) EXPECT_EQ(schedule_candidate_for_residue(m, sorted), index) << m;

  // Given in reverse, sorted by text; both appear, the heavier more often.
  auto two = compute_epoch_leader_schedule(0, {{"b", 1}, {"a", 3}});
  const auto a = std::count(two.begin(), two.end(), "a");
  EXPECT_GT(a, 0);
  EXPECT_GT(a, 2 * (static_cast<std::int64_t>(two.size()) - a));
  EXPECT_EQ(compute_epoch_leader_schedule(0, {{"a", 3}, {"b", 1}}), two);
  EXPECT_NE(compute_epoch_leader_schedule(1, {{"a", 3}, {"b", 1}}), two);
}

TEST_F(LeaderScheduleTest, StakeRecordsThatCount) {
  const auto good = schedule_test_key(1);
  const auto poor = schedule_test_key(2);
  put_total(good, kScheduleTestMin);
  put_total(poor, kScheduleTestMin - 1);
  put_stake(staking::validator_total_key(schedule_test_key(3)), std::string(7, '\x01'));
  put_stake(staking::validator_total_key(schedule_test_key(4)), std::string(9, '\x01'));
  put_stake(staking::validator_total_key(schedule_test_key(5)) + ":extra", schedule_stake_bytes(kScheduleTestMin));
  put_stake("val_total:notakey", schedule_stake_bytes(kScheduleTestMin));
  put_stake("deleg:x:y", schedule_stake_bytes(kScheduleTestMin));
  auto totals = read_validator_total_stakes(*db_);
  ASSERT_TRUE(totals);
  ASSERT_EQ(totals->size(), 2u);
  EXPECT_EQ(totals->at(good), kScheduleTestMin);
  auto candidates = schedule_candidates(*totals);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].first, util::base58_encode(good));
}

TEST_F(LeaderScheduleTest, BuildsPublishesAndPersistsAWholeEpoch) {
  put_total(schedule_test_key(1), kScheduleTestMin);
  put_total(schedule_test_key(2), kScheduleTestMin - 1);
  auto writer = storage::spawn_db_writer(db_);
  CapturedLog log;
  runtime::run_to_completion(build_epoch_leader_schedule(deps(&writer.sender), 2));
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Epoch 2 schedule INCOMPLETE on disk (last slot " +
                      std::to_string(3 * kScheduleTestEpochSlots - 1) + " missing) — rebuilding from 2 validators"),
            1u);
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Built epoch 2 schedule: 172800 slots, 1 validators"), 1u);
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Epoch 2 schedule persisted (172800 slots, epoch_start=345600)"), 1u);
  EXPECT_EQ(schedule_records(), 42u * 4096u + 768u);
  const std::string leader = util::base58_encode(schedule_test_key(1));
  EXPECT_EQ(record(2 * kScheduleTestEpochSlots), leader);
  EXPECT_EQ(record(3 * kScheduleTestEpochSlots - 1), leader);
  EXPECT_EQ(published_leader_for_slot(2 * kScheduleTestEpochSlots + 77), leader);

  // Complete on disk: nothing logged, the cache untouched.
  published_schedule_cache().clear();
  log.clear();
  runtime::run_to_completion(build_epoch_leader_schedule(deps(&writer.sender), 2));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(published_schedule_cache().holds(2));

  // Warming reads it back.
  warm_leader_schedule_cache(*db_, 2);
  EXPECT_EQ(published_leader_for_slot(3 * kScheduleTestEpochSlots - 1), leader);
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Warmed epoch 2 cache from DB (172800/172800 slots populated)"), 1u);
  writer.sender = storage::DbWriterSender();
  writer.task.join();
}

TEST_F(LeaderScheduleTest, OnlyTheLastSlotIsProbed) {
  put_total(schedule_test_key(1), kScheduleTestMin);
  ASSERT_TRUE(db_->db().put(db_->db().cf(storage::LEADER_SCHEDULE_CF), storage::le8(kScheduleTestEpochSlots - 1), "someone"));
  CapturedLog log;
  runtime::run_to_completion(build_epoch_leader_schedule(deps(nullptr), 0));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(published_schedule_cache().holds(0));
  EXPECT_EQ(schedule_records(), 1u);

  // Warming a partly written epoch publishes what is there; an epoch without records is skipped.
  warm_leader_schedule_cache(*db_, 0);
  EXPECT_EQ(published_leader_for_slot(kScheduleTestEpochSlots - 1), "someone");
  EXPECT_EQ(published_leader_for_slot(5), "");
  EXPECT_EQ(log.count("(1/172800 slots populated)"), 1u);
  warm_leader_schedule_cache(*db_, 1);
  EXPECT_FALSE(published_schedule_cache().holds(1));
}

TEST_F(LeaderScheduleTest, AFailingSecondChunkLeavesLaterSlotsUnwritten) {
  put_total(schedule_test_key(1), kScheduleTestMin);
  CapturedLog log;
  {
    ScheduleFailingWriter writer(db_, 1);
    runtime::run_to_completion(build_epoch_leader_schedule(deps(&writer.sender), 0));
  }
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{200, 400, 600}));
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Persist failed for epoch 0: persist chunk at slot 4096 failed after retries: "
                      "apply error: disk full"),
            1u);
  EXPECT_TRUE(record(4095));
  EXPECT_FALSE(record(4096));
  EXPECT_FALSE(record(kScheduleTestEpochSlots - 1));
  EXPECT_EQ(schedule_records(), 4096u);
  EXPECT_TRUE(published_schedule_cache().holds(0));

  // The next start rebuilds the epoch.
  auto writer = storage::spawn_db_writer(db_);
  runtime::run_to_completion(build_epoch_leader_schedule(deps(&writer.sender), 0));
  EXPECT_EQ(schedule_records(), kScheduleTestEpochSlots);
  writer.sender = storage::DbWriterSender();
  writer.task.join();
}

TEST_F(LeaderScheduleTest, MissingServicesAndStakes) {
  CapturedLog log;
  runtime::run_to_completion(build_epoch_leader_schedule(deps(nullptr), 0));  // no stake records
  LeaderScheduleDeps no_staking = deps(nullptr);
  no_staking.staking = nullptr;
  runtime::run_to_completion(build_epoch_leader_schedule(no_staking, 0));
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Epoch 0 schedule incomplete but active stakes unavailable; will retry on next "
                      "boundary/startup"),
            2u);

  put_total(schedule_test_key(1), kScheduleTestMin - 1);
  runtime::run_to_completion(build_epoch_leader_schedule(deps(nullptr), 0));
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] No stake-eligible validators for epoch 0; not publishing zero-stake schedule"),
            1u);
  EXPECT_FALSE(published_schedule_cache().holds(0));

  put_total(schedule_test_key(2), kScheduleTestMin);
  runtime::run_to_completion(build_epoch_leader_schedule(deps(nullptr), 0));  // no writer: published, not persisted
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] Persist failed for epoch 0: DB_WRITER not initialized"), 1u);
  EXPECT_TRUE(published_schedule_cache().holds(0));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(schedule_records(), 0u);
}

TEST_F(LeaderScheduleTest, FirstLeaderRecordOfASlotStays) {
  ASSERT_TRUE(record_slot_leader(*db_, 9, "first"));
  ASSERT_TRUE(record_slot_leader(*db_, 9, "second"));
  EXPECT_EQ(record(9), "first");
}

}  // namespace
}  // namespace velta::vornic

namespace velta::vornic {
namespace {

// Pins the schedule tag: the leaders of the first sixteen slots of epoch 5.
TEST(LeaderScheduleCompute, GoldenFirstSlots) {
  auto schedule = compute_epoch_leader_schedule(5, {{"d", 4}, {"a", 1}, {"c", 3}, {"b", 2}});
  std::string pinned;
  for (std::size_t i = 0; i < 16; ++i) pinned += schedule[i];
  EXPECT_EQ(pinned, "cddcacdadddbdccc");
}

}  // namespace
}  // namespace velta::vornic
