#include "network/quic_finalized_resync.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "blockchain/block_compact.hpp"
#include "crypto/ed25519.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "util/hex.hpp"

namespace velta::network::resync_test {
namespace {

constexpr std::uint64_t kFrom = 5'000;

Hash32 resync_hash(std::uint64_t slot) {
  Hash32 h{};
  h.fill(0x5a);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  return h;
}

struct ResyncStore {
  test_support::TempDir dir{"velta-resync"};
  std::shared_ptr<storage::Database> db =
      storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();

  // A finalized block at `slot` recorded under `recorded` (its hash text by default) and
  // `votes` stored votes for it.
  void finalize(std::uint64_t slot, int votes, std::optional<std::string> recorded = std::nullopt) {
    blockchain::Block b;
    b.index = slot;
    b.slot = slot;
    b.hash = util::hex_encode(resync_hash(slot));
    b.poh = "poh";
    auto bytes = blockchain::encode_block_record(b);
    ASSERT_TRUE(db->db().put(db->db().cf(storage::BLOCKS_CF), storage::be8(slot), *bytes));
    ASSERT_TRUE(storage::write_finalization_batch(*db, slot, recorded.value_or(b.hash)));
    for (int i = 0; i < votes; ++i) {
      vornic::SignedVote v;
      v.slot = slot;
      v.block_hash = resync_hash(slot);
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(i + 1));
      v.validator = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
      ASSERT_TRUE(storage::store_finality_vote(*db, v));
    }
  }

  std::vector<std::uint64_t> slots(std::uint64_t from, std::uint32_t max) {
    std::vector<std::uint64_t> out;
    for (const auto& b : finalized_bundles(*db, from, max)) out.push_back(b.block.slot);
    return out;
  }
};

TEST(FinalizedResyncTest, WindowVotesAndLimit) {
  ResyncStore s;
  s.finalize(kFrom, 2);
  s.finalize(kFrom + 1, 0);  // no vote: no bundle, does not count
  std::string upper = util::hex_encode(resync_hash(kFrom + 2));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.finalize(kFrom + 2, 1, upper);  // recorded in capitals: matches no vote
  s.finalize(kFrom + 1000, 1);
  s.finalize(kFrom + 1001, 1);  // beyond the 1,001-slot window
  EXPECT_TRUE(s.slots(kFrom, 0).empty());
  EXPECT_EQ(s.slots(kFrom, 2000), (std::vector<std::uint64_t>{kFrom, kFrom + 1000}));
  EXPECT_EQ(s.slots(kFrom, 1), (std::vector<std::uint64_t>{kFrom}));
  const auto first = finalized_bundles(*s.db, kFrom, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().votes.size(), 2u);
}

TEST(FinalizedResyncTest, SlotAnswerIsTheLargestSource) {
  EXPECT_EQ(slot_query_answer(std::nullopt, std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(slot_query_answer(7, std::nullopt, 9), 9u);  // chain state busy
  EXPECT_EQ(slot_query_answer(7, 12, 9), 12u);
}

}  // namespace
}  // namespace velta::network::resync_test

namespace velta::network::resync_test {
namespace {

// Response services over fakes: votes refused by hash, blocks refused by hash, publication
// answers by slot.
struct ResponseRig {
  ResponseRig() {
    services.transport_linked = [this] { return linked; };
    services.admit_votes = [this](std::vector<vornic::SignedVote> votes)
        -> runtime::Task<std::optional<std::vector<Status>>> {
      std::vector<Status> out;
      for (const auto& vote : votes) {
        ++admitted;
        out.push_back(vote.lockout == 9 ? Status(Err(std::string("invalid vote signature"))) : Status{});
      }
      co_return out;
    };
    services.deliver_quic_block = [this](blockchain::Block block) -> runtime::Task<Status> {
      delivered.push_back(block.hash);
      if (block.hash == "bad") co_return Err(std::string("parent unknown"));
      co_return Status{};
    };
    services.publish_finalized = [](std::uint64_t slot, std::string) -> runtime::Task<std::optional<bool>> {
      co_return slot != 7;  // slot 7 lacks the quorum
    };
  }
  ResyncResponseServices services;
  bool linked = true;
  int admitted = 0;
  std::vector<std::string> delivered;
};

FinalizedBlockBundle bundle(std::string hash, std::uint64_t slot, std::size_t votes) {
  FinalizedBlockBundle b;
  b.block.hash = std::move(hash);
  b.block.slot = slot;
  b.votes.resize(votes);
  for (auto& vote : b.votes) vote.slot = slot;
  return b;
}

TEST(FinalizedResyncResponse, BundlesWithVotesAreAdmittedDeliveredAndPublished) {
  ResponseRig rig;
  std::vector<FinalizedBlockBundle> bundles = {bundle("novotes", 5, 0), bundle("good", 6, 2), bundle("bad", 8, 1),
                                               bundle("short", 7, 1)};
  bundles[1].votes[1].lockout = 9;  // refused, the next vote and the block still go on
  test_support::CapturedLog log;
  runtime::run_to_completion(handle_resync_finalized_response(rig.services, "L", bundles));
  EXPECT_EQ(rig.admitted, 4);
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"good", "bad", "short"}));
  EXPECT_TRUE(log.has("🛡️ [L] Rejected finalized-resync vote at slot 6: invalid vote signature", util::log::Level::warn));
  EXPECT_TRUE(log.has("🛡️ [L] Published finalized hash for slot 6", util::log::Level::info));
  EXPECT_TRUE(log.has("❌ [L] Finalized block rejected: parent unknown", util::log::Level::warn));
  EXPECT_TRUE(log.has("🛡️ [L] Deferred finalized bundle for slot 7 until canonical materialization",
                      util::log::Level::warn));
}

TEST(FinalizedResyncResponse, NothingHappensWithoutALinkedTransport) {
  ResponseRig rig;
  rig.linked = false;
  runtime::run_to_completion(handle_resync_finalized_response(rig.services, "L", {bundle("good", 6, 2)}));
  EXPECT_EQ(rig.admitted, 0);
  EXPECT_TRUE(rig.delivered.empty());
}

}  // namespace
}  // namespace velta::network::resync_test
