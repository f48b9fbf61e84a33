// Where a quorum block is found before publication, and how it enters the chain.
#include <gtest/gtest.h>

#include "blockchain/block_json.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/quorum_block_presence.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct PresenceWorld {
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db = open_engine_db(dir);
  std::unique_ptr<VornicBft> engine = make_engine(db);
  std::vector<blockchain::Block> stored;
  Status store_answer;
  QuorumBlockStore store = [this](const blockchain::Block& b) -> runtime::Task<Status> {
    stored.push_back(b);
    co_return store_answer;
  };
  const std::string target = hx('b');
  std::shared_ptr<blockchain::ChainLock> chain = reset_global_chain(linear_chain(1));

  PresenceWorld() {
    run(storage::PROPOSED_BLOCKS().write())->clear();
    run(chain->write())->clear_hash_index();
  }
  void propose(std::uint64_t slot, const std::string& hash) {
    (*run(storage::PROPOSED_BLOCKS().write()))[slot].push_back(body_block(slot, slot, hash, hx('1')));
  }
  void store_proposal_json(const std::string& hash) {
    ASSERT_TRUE(storage::put_in_column_family(*db, storage::BUFFERED_BLOCKS_CF, storage::as_bytes("PROPOSAL_" + hash),
                                              storage::as_bytes(blockchain::serialize_block_json(
                                                  body_block(5, 5, hash, hx('1'))))));
  }
  QuorumBlockPresence locate() { return run(ensure_quorum_block_local(*engine, 5, target, store)); }
};

TEST(QuorumBlockPresence, AChainBlockNeedsNoOtherLookup) {
  PresenceWorld w;
  {
    auto guard = run(w.chain->write());
    guard->index_block_hash(w.target, 5);
  }
  w.propose(5, w.target);
  EXPECT_EQ(w.locate(), QuorumBlockPresence::in_chain);
  EXPECT_TRUE(w.stored.empty());
}

TEST(QuorumBlockPresence, ABusyChainDefersUnlessTheBlockIsHeldElsewhere) {
  PresenceWorld w;
  test_support::CapturedLog log;
  auto held = run(w.chain->write());
  EXPECT_EQ(w.locate(), QuorumBlockPresence::slot_ends);
  EXPECT_TRUE(log.contains("[FINALIZE] Deferred block-presence check for slot 5 (blockchain lock busy)"));

  w.propose(5, w.target);
  EXPECT_EQ(w.locate(), QuorumBlockPresence::integrated);
  ASSERT_EQ(w.stored.size(), 1u);
  EXPECT_EQ(w.stored[0].hash, w.target);
}

TEST(QuorumBlockPresence, NowhereIsAGhostAndAJsonProposalIsRecovered) {
  PresenceWorld w;
  w.propose(5, hx('c'));  // another block of the slot
  EXPECT_EQ(w.locate(), QuorumBlockPresence::missing);

  test_support::CapturedLog log;
  w.store_proposal_json(w.target);
  EXPECT_EQ(w.locate(), QuorumBlockPresence::integrated);
  EXPECT_TRUE(log.contains("found in DURABLE STORAGE for slot 5"));
  EXPECT_TRUE(log.contains("[FINALIZE] Recovered block bbbbbbbb from durable storage for slot 5"));
  ASSERT_EQ(w.stored.size(), 1u);
  EXPECT_EQ(w.stored[0].hash, w.target);
}

TEST(QuorumBlockPresence, StoreErrorsAreSortedBenignFirst) {
  struct Case {
    const char* error;
    QuorumBlockPresence outcome;
    const char* line;
  } cases[] = {
      {"Duplicate block", QuorumBlockPresence::integrated, "already in chain (benign): Duplicate block"},
      {"Missing parent abc", QuorumBlockPresence::slot_ends, "is waiting for parent sync: Missing parent abc"},
      {"Parent not local tip; already stored", QuorumBlockPresence::integrated, "(benign)"},
      {"state root mismatch", QuorumBlockPresence::slot_ends, "Failed to integrate block bbbbbbbb for slot 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PresenceWorld w;
    w.propose(5, w.target);
    w.store_answer = Err(std::string(c.error));
    test_support::CapturedLog log;
    EXPECT_EQ(w.locate(), c.outcome);
    EXPECT_TRUE(log.contains(c.line));
  }
}

}  // namespace
}  // namespace velta::vornic
