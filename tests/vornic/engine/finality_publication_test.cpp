// Publication of a quorum block: its ancestor path, the advance of each entry with the gauges
// and the chain state's mirror, and the pass's tail.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "metrics/metrics.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/state_flags.hpp"
#include "runtime/task_group.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "vornic/engine/finality_publication.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

// The fork digit, the slot in 7 hex digits, then zeros.
std::string pub_hash(std::uint64_t slot, char fork = '1') { return fmt::format("{}{:07x}{}", fork, slot, std::string(56, '0')); }
Hash32 pub_hash32(std::uint64_t slot) {
  Hash32 h{};
  (void)util::hex_decode_into(pub_hash(slot), h);
  return h;
}

// Finalized at 100 (tower root too); one validator voted YES for every block of the chain.
struct PublicationWorld {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd{dir.path()};
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(2'000'000))};
  util::ScopedWallClock scoped{wall};
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<runtime::Channel<FinalizationEvent>> events = std::make_shared<runtime::Channel<FinalizationEvent>>(16);
  std::unique_ptr<VornicBft> engine;
  crypto::Ed25519KeyPair key = seeded_key(1);

  PublicationWorld(std::deque<blockchain::Block> chain, bool with_db) {
    if (with_db) db = open_engine_db(dir);
    engine = std::make_unique<VornicBft>(nullptr, db, events);
    for (const auto& b : chain) {
      Hash32 h{};
      (void)util::hex_decode_into(b.hash, h);
      (*run(engine->vote_pool.write()))[b.slot].push_back(new_signed_vote(b.slot, h, {}, 1, key, true));
    }
    reset_global_chain(std::move(chain));
    run(engine->validator_set->write())->validators = {validator_of(key)};
    run(engine->finalized_slot.write()).operator*() = 100;
    EXPECT_TRUE(run(engine->tower.write())->advance_tower_root(100, pub_hash32(100)));
    store_global_finalized_slot(100);
    last_finalized_broadcast_ms().store(0);
  }
};

std::deque<blockchain::Block> pub_chain(std::initializer_list<std::uint64_t> slots) {
  std::deque<blockchain::Block> chain;
  for (std::uint64_t slot : slots) chain.push_back(body_block(slot, slot, pub_hash(slot), pub_hash(slot - 1)));
  return chain;
}

TEST(FinalityPublication, APathOfThreePublishesThreeRecordsAndOneBroadcast) {
  PublicationWorld w(pub_chain({100, 101, 102, 103}), false);
  auto& cells = metrics::metric_cells();
  const std::uint64_t total_before = cells.finalizations_total.load();
  QuorumTallyEntry best{pub_hash32(103), pub_hash32(102), 1, {w.key.public_key}};
  std::vector<FinalizedRecord> records;
  test_support::CapturedLog log;
  run(publish_quorum_slot(*w.engine, 103, pub_hash(103), best, 100, 1, records));
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].slot, 101 + i);
    EXPECT_EQ(records[i].voters, best.voters);
  }
  EXPECT_EQ(cells.finalizations_total.load(), total_before + 3);
  EXPECT_EQ(global_finalized_slot(), 103u);
  {
    auto chain = run(blockchain::global_blockchain_state()->read());
    EXPECT_EQ(chain->finalized_slot, 103u);
    EXPECT_EQ(chain->finalized_hashes.size(), 3u);
  }
  EXPECT_EQ(blockchain::read_chain_summary().finalized_slot, 103u);
  EXPECT_GE(cells.cached_block_height.load(), 103u);

  test_support::ScopedEnv target_id("TARGET_NODE_ID", std::nullopt);
  test_support::ScopedEnv node_id("NODE_ID", "publisher");
  boost::asio::io_context ctx{1};
  runtime::TaskGroup tasks(ctx.get_executor(), 8);
  w.engine->tasks = &tasks;
  std::vector<network::GossipMessage> sent;
  GossipBroadcast broadcast = [&sent](network::GossipMessage m) -> runtime::Task<void> {
    sent.push_back(std::move(m));
    co_return;
  };
  (*run(w.engine->vote_pool.write()))[50].push_back(new_signed_vote(50, h32('5'), {}, 1, w.key, true));
  runtime::run_to_completion(ctx, publish_finalization_tail(*w.engine, records, 101, broadcast));
  ctx.poll();
  for (std::uint64_t slot : {101u, 102u, 103u}) {
    EXPECT_EQ(log.count(fmt::format("FINALIZED slot={} hash=1{:07x} (window_pruned_above=101)", slot, slot)), 1u);
    auto event = w.events->try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (FinalizationEvent{slot, pub_hash(slot)}));
  }
  EXPECT_EQ(run(w.engine->vote_pool.read())->begin()->first, 101u);  // slots below the floor pruned
  EXPECT_TRUE(log.contains("[REWARD] No DB handle in VornicBft; skipping reward distribution for slot 101"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender, "publisher");
  const auto& announce = std::get<network::gossip::SlotBroadcast>(sent[0].data);
  EXPECT_EQ(announce.finalized_slot, 103u);
  EXPECT_EQ(announce.finalized_hash, pub_hash(103));
  EXPECT_EQ(announce.timestamp, 2'000'000u);

  // A second pass 300 ms later sends no broadcast; one 500 ms after the first does.
  w.wall.advance(std::chrono::milliseconds(300));
  runtime::run_to_completion(ctx, publish_finalization_tail(*w.engine, records, 101, broadcast));
  ctx.poll();
  EXPECT_EQ(sent.size(), 1u);
  w.wall.advance(std::chrono::milliseconds(200));
  runtime::run_to_completion(ctx, publish_finalization_tail(*w.engine, records, 101, broadcast));
  ctx.poll();
  EXPECT_EQ(sent.size(), 2u);
  w.engine->tasks = nullptr;
}

TEST(FinalityPublication, AncestorPaths) {
  {
    // No database, 102 missing: the path is 103 alone.
    PublicationWorld w(pub_chain({100, 101, 103}), false);
    EXPECT_EQ(run(collect_finalized_ancestor_path(*w.engine, 103, pub_hash(103), 100)),
              (std::vector<FinalizedPathEntry>{{103, pub_hash(103)}}));
  }
  {
    // Target unknown: both warnings, nothing published.
    PublicationWorld w(pub_chain({100, 101}), false);
    std::vector<FinalizedRecord> records;
    test_support::CapturedLog log;
    EXPECT_TRUE(run(collect_finalized_ancestor_path(*w.engine, 103, pub_hash(103), 100)).empty());
    EXPECT_TRUE(log.has(fmt::format("[FINALIZE] Cannot finalize slot 103 hash 1{:07x}: local materialized ancestor path "
                                    "is incomplete",
                                    103),
                        util::log::Level::warn));
  }
  // With a database the canonical walk runs from the tip; a target on a side fork makes it
  // end elsewhere, and the in-memory walk decides.
  auto chain = pub_chain({100, 101, 102, 103, 104});
  blockchain::Block fork = body_block(105, 103, pub_hash(103, 'f'), pub_hash(102));
  chain.insert(chain.begin() + 3, fork);
  PublicationWorld w(chain, true);
  test_support::CapturedLog log;
  EXPECT_EQ(run(collect_finalized_ancestor_path(*w.engine, 103, pub_hash(103, 'f'), 100)),
            (std::vector<FinalizedPathEntry>{{101, pub_hash(101)}, {102, pub_hash(102)}, {103, pub_hash(103, 'f')}}));
  EXPECT_TRUE(log.has(fmt::format("[FINALIZE] Storage-backed canonical path for target slot 103 ended at 1{:07x} instead "
                                  "of f{:07x}; falling back to in-memory ancestry",
                                  103, 103),
                      util::log::Level::warn));
  test_support::CapturedLog quiet;
  EXPECT_EQ(run(collect_finalized_ancestor_path(*w.engine, 104, pub_hash(104), 100)).size(), 4u);
  EXPECT_FALSE(quiet.contains("[FINALIZE]"));
}

TEST(FinalityPublication, ANonCanonicalQuorumBlockAsksForRepairAndPublishesNothing) {
  PublicationWorld w(pub_chain({100, 101}), false);
  std::vector<FinalizedRecord> records;
  test_support::CapturedLog log;
  QuorumTallyEntry best{pub_hash32(102), pub_hash32(101), 1, {w.key.public_key}};
  run(publish_quorum_slot(*w.engine, 102, pub_hash(102), best, 100, 1, records));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(pending_quorum_snapshot_fast_forward(), (QuorumFastForwardRequest{102, pub_hash(102), 1, 1}));
  clear_quorum_snapshot_fast_forward(102, pub_hash(102));
  EXPECT_TRUE(blockchain::take_emergency_resync_request());
  // Already final: the duplicate line.
  test_support::CapturedLog again;
  QuorumTallyEntry done{pub_hash32(101), pub_hash32(100), 1, {w.key.public_key}};
  run(w.engine->finalized_slot.write()).operator*() = 101;
  run(publish_quorum_slot(*w.engine, 101, pub_hash(101), done, 100, 1, records));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(again.has("[FINALIZE] Slot 101 already finalized by process_vote — skipping duplicate",
                        util::log::Level::debug));
}

}  // namespace
}  // namespace velta::vornic
