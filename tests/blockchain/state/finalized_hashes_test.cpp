// Finalized hashes: recording, pruning, and the hand-off to the writer's queue (accepted,
// closed, full through the retry schedule to the persister thread).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "blockchain/state/finalized_hashes.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

using std::chrono::microseconds;

storage::StoreFinalizedHash as_finalized(std::optional<storage::DbWriterCommand> command) {
  EXPECT_TRUE(command.has_value());
  if (!command) return {};
  auto* f = std::get_if<storage::StoreFinalizedHash>(&*command);
  EXPECT_NE(f, nullptr);
  return f == nullptr ? storage::StoreFinalizedHash{} : *f;
}

TEST(FinalizedHashes, RecordAndPrune) {
  ChainFixture f;
  CapturedLog log;
  for (std::uint64_t s = 1; s <= 3000; ++s) prune_finalized_hashes(f.write(), s, "h" + std::to_string(s), nullptr);
  EXPECT_EQ(f.read()->finalized_hashes.size(), 3000u);
  EXPECT_FALSE(log.contains("Pruned"));

  // The 3,001st entry: cut-off 1,001.
  prune_finalized_hashes(f.write(), 3001, "h3001", nullptr);
  EXPECT_EQ(log.count("[CHAIN] Pruned finalized_hashes: kept 2001 entries (slot >= 1001)"), 1u);
  EXPECT_EQ(f.read()->finalized_hashes.begin()->first, 1001u);

  // A later hash of a slot replaces the earlier one.
  prune_finalized_hashes(f.write(), 2000, "again", nullptr);
  EXPECT_EQ(f.read()->finalized_hashes.at(2000), "again");
}

TEST(FinalizedHashes, LowSlotIntoAFullMapPrunesNothing) {
  ChainFixture f;
  for (std::uint64_t s = 10'000; s < 13'001; ++s) f.write()->finalized_hashes.emplace(s, "h");
  CapturedLog log;
  prune_finalized_hashes(f.write(), 1500, "low", nullptr);
  EXPECT_EQ(log.count("[CHAIN] Pruned finalized_hashes: kept 3002 entries (slot >= 0)"), 1u);
  EXPECT_EQ(f.read()->finalized_hashes.size(), 3002u);
}

TEST(FinalizedHashes, PrunedMapStillHandsEveryHashOver) {
  auto [sender, receiver] = storage::db_writer_channel(4096);
  ChainFixture f;
  for (std::uint64_t s = 1; s <= 3001; ++s) prune_finalized_hashes(f.write(), s, "h" + std::to_string(s), &sender);
  EXPECT_EQ(f.read()->finalized_hashes.size(), 2001u);
  for (std::uint64_t s = 1; s <= 3001; ++s) {
    const auto got = as_finalized(receiver.try_recv());
    ASSERT_EQ(got.slot, s);
    ASSERT_EQ(got.hash, "h" + std::to_string(s));
  }
}

TEST(FinalizedHashes, ClosedQueueGivesOneErrorAndNoThread) {
  auto [sender, receiver] = storage::db_writer_channel(4);
  { auto gone = std::move(receiver); }
  FinalizedHashPersister persister;
  std::vector<microseconds> sleeps;
  const std::uint64_t lost = FINALIZED_HASH_HANDOFFS_LOST.load();
  CapturedLog log;
  hand_off_finalized_hash(sender, 42, "h", {[&](microseconds d) { sleeps.push_back(d); }, &persister});
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[DURABILITY] DB_WRITER channel CLOSED  -  finalized hash for slot 42 NOT persisted "
                                "(in-memory only)"});
  EXPECT_EQ(FINALIZED_HASH_HANDOFFS_LOST.load(), lost + 1);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(persister.started());
}

TEST(FinalizedHashes, FullQueueGoesThroughTheScheduleThenThePersister) {
  auto [sender, receiver] = storage::db_writer_channel(1);
  ASSERT_TRUE(sender.try_send(storage::StoreFinalizedHash{1, "filler"}));
  FinalizedHashPersister persister;
  std::vector<microseconds> sleeps;
  CapturedLog log;
  hand_off_finalized_hash(sender, 7, "seven", {[&](microseconds d) { sleeps.push_back(d); }, &persister});
  const std::vector<microseconds> schedule = {microseconds(200),  microseconds(400),  microseconds(800),
                                              microseconds(1600), microseconds(3200), microseconds(6400),
                                              microseconds(12800), microseconds(12800)};
  EXPECT_EQ(sleeps, schedule);
  EXPECT_TRUE(persister.started());
  // The persister's blocking send goes through once the writer takes the filler.
  EXPECT_EQ(as_finalized(receiver.recv()).hash, "filler");
  const auto handed = as_finalized(receiver.recv());
  EXPECT_EQ(handed.slot, 7u);
  EXPECT_EQ(handed.hash, "seven");
  EXPECT_TRUE(log.messages().empty());
}

TEST(FinalizedHashes, PersisterReportsAQueueThatClosesWhileItWaits) {
  const std::uint64_t lost = FINALIZED_HASH_HANDOFFS_LOST.load();
  CapturedLog log;
  {
    auto [sender, receiver] = storage::db_writer_channel(1);
    std::optional<storage::DbWriterReceiver> open(std::move(receiver));
    ASSERT_TRUE(sender.try_send(storage::StoreFinalizedHash{1, "filler"}));
    FinalizedHashPersister persister;
    hand_off_finalized_hash(sender, 8, "eight", {[](microseconds) {}, &persister});
    open.reset();  // the writer ends; the persister's send fails, then it is joined
  }
  EXPECT_EQ(log.count("[DURABILITY] blocking_send fallback FAILED: sending on a closed channel  -  finalized hash NOT "
                      "persisted"),
            1u);
  EXPECT_EQ(FINALIZED_HASH_HANDOFFS_LOST.load(), lost + 1);
}

}  // namespace
}  // namespace velta::blockchain::test
