// The engine's finalized-slot advance over a temporary database: its gates in order, the
// already-final path, the durable write before memory, and the materialized checkpoint file.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <rocksdb/db.h>

#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "util/base58.hpp"
#include "vornic/engine/finality_advance.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

// `count` equal validators; the chain holds slots 1..6 (hash of slot s: hx of its digit).
struct AdvanceWorld {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};  // the checkpoint file lands here
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<VornicBft> engine;
  std::vector<crypto::Ed25519KeyPair> keys;

  explicit AdvanceWorld(std::size_t count, bool with_db = true) {
    if (with_db) db = open_engine_db(dir);
    engine = make_engine(db);
    reset_global_chain(linear_chain(6));
    auto set = run(engine->validator_set->write());
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back(seeded_key(static_cast<std::uint32_t>(i + 1)));
      set->validators.push_back(validator_of(keys.back()));
    }
    store_global_finalized_slot(0);
  }
  void vote(std::size_t who, std::uint64_t slot, char block, bool yes = true) {
    (*run(engine->vote_pool.write()))[slot].push_back(new_signed_vote(slot, h32(block), h32('0'), 1, keys[who], yes));
  }
  void vote_from(const crypto::Ed25519KeyPair& key, std::uint64_t slot, char block) {
    (*run(engine->vote_pool.write()))[slot].push_back(new_signed_vote(slot, h32(block), h32('0'), 1, key, true));
  }
  bool advance(std::uint64_t slot, const std::string& hash, bool claimed = false) {
    return run(advance_bft_finalized_slot(*engine, slot, hash, claimed));
  }
  std::uint64_t finalized() { return *run(engine->finalized_slot.read()); }
  std::optional<std::uint64_t> durable() { return storage::get_last_finalized_slot(*db).value(); }
};

TEST(FinalityAdvance, TheQuorumGateCountsEachEligibleValidatorOnce) {
  struct Case {
    const char* name;
    std::size_t validators;
    std::vector<std::size_t> yes;  // voters for the slot's block, in order
    bool extra_no_and_other;       // a NO vote and a vote for another block from the rest
    bool outsider;                 // a YES vote from a key outside the list
    bool claimed;
    bool published;
    std::string refusal;
  };
  const std::uint64_t s = 5'000'000'000;
  for (const Case& c : std::vector<Case>{
           {"no validators: total 0", 0, {}, false, true, false, false,
            "evidence 0/0 < threshold 0 (caller_claimed_quorum=false)"},
           {"two of three", 3, {0, 1}, false, false, false, true, ""},
           {"two of four", 4, {0, 1}, true, true, false, false,
            fmt::format("evidence {}/{} < threshold {}", 2 * s, 4 * s, two_thirds_threshold(4 * s))},
           {"a repeated voter counts once", 4, {0, 0, 0, 1}, false, false, false, false,
            fmt::format("evidence {}/{}", 2 * s, 4 * s)},
           {"a claimed quorum is still counted", 4, {0}, false, false, true, false,
            "(caller_claimed_quorum=true)"},
       }) {
    SCOPED_TRACE(c.name);
    AdvanceWorld w(c.validators);
    for (std::size_t who : c.yes) w.vote(who, 3, '3');
    if (c.extra_no_and_other) {
      w.vote(2, 3, '3', false);
      w.vote(3, 3, '9');
    }
    if (c.outsider) w.vote_from(seeded_key(99), 3, '3');
    test_support::CapturedLog log;
    EXPECT_EQ(w.advance(3, hx('3'), c.claimed), c.published);
    EXPECT_EQ(w.finalized(), c.published ? 3u : 0u);
    EXPECT_EQ(w.durable(), c.published ? std::optional<std::uint64_t>(3) : std::nullopt);
    if (!c.published) {
      EXPECT_TRUE(log.has("[FINALITY QUORUM GATE] Refusing to advance finalized_slot to 3 hash=33333333: Vornic "
                          "signed-vote evidence",
                          util::log::Level::warn));
      EXPECT_TRUE(log.contains(c.refusal)) << c.refusal;
    } else {
      EXPECT_TRUE(log.has("[FINALIZE→BFT] Advancing BFT finalized_slot 0 → 3 (Vornic proof revalidated; "
                          "caller_claimed_quorum=false)",
                          util::log::Level::debug));
      EXPECT_EQ(storage::get_finalized_hash(*w.db, 3).value(), std::optional<std::string>(hx('3')));
      EXPECT_EQ(run(w.engine->finalized_hash_by_slot.read())->at(3), hx('3'));
      EXPECT_EQ(run(w.engine->tower.read())->root_slot, 3u);
    }
  }
}

TEST(FinalityAdvance, AnAlreadyFinalSlotIsRepublishedOnlyWithItsOwnHash) {
  for (bool only_in_database : {false, true}) {
    SCOPED_TRACE(only_in_database);
    AdvanceWorld w(1);
    w.vote(0, 4, '4');
    ASSERT_TRUE(w.advance(4, hx('4')));
    if (only_in_database) run(w.engine->finalized_hash_by_slot.write())->clear();
    // A rival block at slot 4 on a chain that now ends there.
    auto chain = linear_chain(3);
    chain.push_back(body_block(4, 4, hx('e'), hx('3')));
    reset_global_chain(chain);
    test_support::CapturedLog log;
    EXPECT_FALSE(w.advance(4, hx('e')));
    EXPECT_TRUE(log.has("[FINALITY CONFLICT] Refusing conflicting hash at already-finalized slot 4: existing=444444444444 "
                        "candidate=eeeeeeeeeeee",
                        util::log::Level::error));
    EXPECT_EQ(storage::get_finalized_hash(*w.db, 4).value(), std::optional<std::string>(hx('4')));
  }
  AdvanceWorld w(1);
  w.vote(0, 4, '4');
  ASSERT_TRUE(w.advance(4, hx('4')));
  // Same hash again: true without a write (the durable cursor, moved back by hand, stays back).
  ASSERT_TRUE(storage::put_last_finalized_slot(*w.db, 1));
  run(w.engine->vote_pool.write())->clear();
  EXPECT_TRUE(w.advance(4, hx('4')));
  EXPECT_EQ(w.durable(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(w.finalized(), 4u);
}

TEST(FinalityAdvance, NothingChangesWhenTheDurableWriteFailsOrTheHashCannotBeARoot) {
  {
    AdvanceWorld w(1);
    w.vote(0, 3, '3');
    ASSERT_TRUE(w.db->db().raw().DropColumnFamily(w.db->db().cf(storage::FINALIZED_HASHES_CF)).ok());
    store_global_finalized_slot(2);
    test_support::CapturedLog log;
    EXPECT_FALSE(w.advance(3, hx('3')));
    EXPECT_TRUE(log.has("[FINALITY DURABILITY] Refusing to publish slot 3 hash=333333333333 because atomic RocksDB "
                        "persistence failed: ",
                        util::log::Level::error));
    EXPECT_EQ(w.finalized(), 0u);
    EXPECT_TRUE(run(w.engine->finalized_hash_by_slot.read())->empty());
    EXPECT_EQ(run(w.engine->tower.read())->root_slot, 0u);
    EXPECT_EQ(global_finalized_slot(), 2u);
  }
  // A base58 text (counted by the evidence) and the zero hash are refused before any write.
  Hash32 raw = h32('7');
  const std::string base58 = util::base58_encode(raw);
  for (const std::string& hash : {base58, hx('0')}) {
    SCOPED_TRACE(hash);
    AdvanceWorld w(1);
    auto chain = linear_chain(2);
    chain.push_back(body_block(3, 3, hash, hx('2')));
    reset_global_chain(chain);
    w.vote(0, 3, hash == base58 ? '7' : '0');
    test_support::CapturedLog log;
    EXPECT_FALSE(w.advance(3, hash));
    EXPECT_TRUE(log.has("[FINALITY TOWER] Invalid finalized hash encoding at slot 3", util::log::Level::error));
    EXPECT_FALSE(log.contains("[FINALITY QUORUM GATE]"));
    EXPECT_EQ(w.durable(), std::nullopt);
    EXPECT_EQ(storage::get_finalized_hash(*w.db, 3).value(), std::nullopt);
    EXPECT_EQ(w.finalized(), 0u);
  }
}

TEST(FinalityAdvance, EmptyHashTipAndCanonicalGatesAndThePlaceholderEngine) {
  AdvanceWorld w(1);
  w.vote(0, 9, '9');
  EXPECT_FALSE(w.advance(3, ""));
  // The tip (slot 6) is behind slot 9: parked.
  EXPECT_FALSE(w.advance(9, hx('9')));
  EXPECT_EQ(run(w.engine->deferred_finalized_slots.read())->count(9), 1u);
  // Slot 5 exists, but with another hash: parked too.
  w.vote(0, 5, 'e');
  EXPECT_FALSE(w.advance(5, hx('e')));
  EXPECT_EQ(run(w.engine->deferred_finalized_slots.read())->count(5), 1u);
  EXPECT_EQ(w.finalized(), 0u);

  AdvanceWorld placeholder(1, false);
  placeholder.vote(0, 2, '2');
  test_support::CapturedLog log;
  EXPECT_TRUE(placeholder.advance(2, hx('2')));
  EXPECT_TRUE(log.has("[FINALITY DURABILITY] Publishing slot 2 in non-authoritative db=None instance",
                      util::log::Level::debug));
  EXPECT_EQ(placeholder.finalized(), 2u);
}

TEST(FinalityAdvance, TheDeferredEntryOfAPublishedSlotIsDropped) {
  AdvanceWorld w(1);
  (*run(w.engine->deferred_finalized_slots.write()))[3] = hx('3');
  w.vote(0, 3, '3');
  EXPECT_TRUE(w.advance(3, hx('3')));
  EXPECT_TRUE(run(w.engine->deferred_finalized_slots.read())->empty());
}

// Runs in a child process of its own: the vote actor it starts stays registered process-wide.
TEST(FinalityAdvanceDeathTest, QueuesAConsensusPruneEveryFiftySlots) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        boost::asio::io_context ctx{1};
        runtime::TaskGroup tasks(ctx.get_executor(), 4);
        auto& registry = consensus::consensus_registry();
        registry.register_global_consensus_manager(false, tasks);  // the actor never runs: commands stay queued
        AdvanceWorld w(1);
        reset_global_chain({body_block(1, 100, hx('a'), hx('0')), body_block(2, 101, hx('b'), hx('a'))});
        w.vote(0, 100, 'a');
        w.vote(0, 101, 'b');
        const std::size_t before = registry.queued_commands();
        const bool at_100 = w.advance(100, hx('a')) && registry.queued_commands() == before + 2;  // update and prune
        const bool at_101 = w.advance(101, hx('b')) && registry.queued_commands() == before + 3;  // update only
        std::_Exit(at_100 && at_101 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MaterializedCheckpoint, WrittenAtMostOncePerThirtyTwoSlotsAndNeverForSlotZero) {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd(dir.path());
  const auto file = dir.path() / "data/validator_default/consensus/finalized_checkpoint.json";
  last_materialized_checkpoint_slot().store(0);
  persist_materialized_checkpoint(0, hx('a'));
  persist_materialized_checkpoint(5, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  struct Step {
    std::uint64_t slot;
    std::uint64_t on_file;
  };
  for (const Step& s : std::vector<Step>{{1'000, 1'000}, {1'010, 1'000}, {1'031, 1'000}, {1'032, 1'032}}) {
    persist_materialized_checkpoint(s.slot, hx('b'));
    auto stored = load_finalized_checkpoint_file();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->slot, s.on_file) << s.slot;
    EXPECT_EQ(stored->source, "bft-materialized");
  }
  // A fresh process finds a later file and only takes its slot.
  last_materialized_checkpoint_slot().store(0);
  persist_materialized_checkpoint(1'020, hx('c'));
  EXPECT_EQ(load_finalized_checkpoint_file()->hash, hx('b'));
  EXPECT_EQ(last_materialized_checkpoint_slot().load(), 1'032u);
  last_materialized_checkpoint_slot().store(0);
}

}  // namespace
}  // namespace velta::vornic
