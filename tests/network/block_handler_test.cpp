// Proposed-block intake over the real chain state, a temporary main database, an engine of its
// own and the runtime's test clock.
#include "network/block_handler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <rocksdb/db.h>

#include "blockchain/signed_block.hpp"
#include "blockchain/stored_block.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/timer.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/quorum_block_presence.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/leader.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using blockchain::Block;
using test_support::CapturedLog;
using util::log::Level;
using vornic::engine_test::body_block;
using vornic::engine_test::hx;
using vornic::engine_test::seeded_key;
using vornic::engine_test::validator_of;

// A signed proposal of `kp` on `parent`.
Block proposal(std::uint64_t index, std::uint64_t slot, const std::string& parent,
               const crypto::Ed25519KeyPair& kp = blockchain::test::leader_key()) {
  Block b = blockchain::test::signed_block(kp, index, slot);
  b.previous_hash = parent;
  b.parent_hash = parent;
  blockchain::test::reseal(b, kp);
  return b;
}

// Scoped environment variable.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

// Each test starts its throttle sites an hour after the last test's.
std::chrono::steady_clock::time_point& throttle_now() {
  static std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  return now;
}

class BlockIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    throttle_now() += 1h;
    util::throttle_registry().set_clock([] { return throttle_now(); });
    runtime::use_test_clock(ctx, clock);
    storage::clear_block_caches();
    vornic::verified_block_registry().clear();
    chain = vornic::engine_test::reset_global_chain();
    db = vornic::engine_test::open_engine_db(dir);
    make_intake();
  }
  void TearDown() override {
    tasks.cancel_all();
    ctx.restart();
    ctx.poll();
    util::throttle_registry().set_clock({});
    storage::clear_block_caches();
  }

  void make_intake() {
    BlockIntakeServices s;
    s.chain = chain;
    s.store = db;
    s.orphans = &orphans;
    s.proposed = &proposed;
    s.tasks = &tasks;
    s.engine = [this] { return engine; };
    s.request_parent = [this](std::string hash) -> runtime::Task<bool> {
      requested.push_back(hash);
      co_return true;
    };
    s.verify = [this](Block b) -> runtime::Task<Status> {
      ++verifications;
      if (verify_hook) co_return co_await verify_hook(std::move(b));
      co_return Status{};
    };
    s.syncing = [this] {
      if (between_resolution_and_cache) between_resolution_and_cache();
      return false;
    };
    s.sync_lease = [this] { return lease; };
    s.sync_gap = [this] { return gap; };
    s.local_latest_slot = [this] { return local_latest; };
    s.finalized_slot = [this] { return finalized; };
    s.is_validator = [this] { return validator; };
    intake = std::make_unique<ProposedBlockIntake>(std::move(s));
  }

  // Runs the context until `done` holds (a generous real-time bound).
  template <class Pred>
  bool settle(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      ctx.restart();
      if (ctx.poll() == 0) std::this_thread::yield();
    }
    return true;
  }
  void advance(runtime::Duration by) {
    ctx.restart();
    runtime::run_to_completion(ctx, clock->advance(by));
  }

  static runtime::Task<void> deliver_into(ProposedBlockIntake* intake, Block b, std::string from,
                                          std::optional<Status>* out) {
    auto handling = intake->handle_proposed_block(std::move(b), std::move(from));
    *out = co_await std::move(handling);
  }
  // Starts a delivery; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Status>> start(Block b, std::string from = "peer-1") {
    auto out = std::make_shared<std::optional<Status>>();
    EXPECT_TRUE(tasks.try_spawn(deliver_into(intake.get(), std::move(b), std::move(from), out.get())));
    return out;
  }
  Status deliver(Block b, std::string from = "peer-1") {
    auto out = start(std::move(b), std::move(from));
    EXPECT_TRUE(settle([&] { return out->has_value(); }));
    settle([&] { return tasks.size() == 0; });
    return out->value_or(Err(std::string("not finished")));
  }

  void set_chain(std::deque<Block> blocks, std::uint64_t chain_finalized = 0) {
    chain = vornic::engine_test::reset_global_chain(std::move(blocks));
    runtime::run_to_completion(chain->write())->finalized_slot = chain_finalized;
  }
  // A tip at slot 49 whose hash is the parent of the default proposal ("aaaa…").
  void tip_at_49() { set_chain({body_block(4, 49, hx('a'), hx('9'))}); }
  void store_block(const Block& b) {
    storage::WriteBatch batch;
    batch.put(db->db().cf(storage::BLOCKS_CF), storage::be8(b.index), *blockchain::encode_block_record(b));
    storage::stage_block_hash_index(batch, db->db(), b.hash, storage::be8(b.index));
    ASSERT_TRUE(db->db().write(batch));
  }
  std::size_t cached(std::uint64_t slot) {
    auto map = runtime::run_to_completion(proposed.read());
    return map->contains(slot) ? map->at(slot).size() : 0;
  }
  // An engine of `own` over the database with these validators.
  void make_engine(const crypto::Ed25519KeyPair& own, std::vector<genesis::ValidatorInfo> validators) {
    engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(std::make_shared<const crypto::KeyPair>(own), db);
    auto& bft = const_cast<vornic::VornicBft&>(*runtime::run_to_completion(engine->read()));
    runtime::run_to_completion(bft.validator_set->write())->validators = std::move(validators);
    bft.tasks = &tasks;
  }
  // Own-vote services whose vote gate is open and whose broadcast records into `sent`.
  vornic::OwnVoteServices recording_vote_services() {
    vornic::OwnVoteServices services = vornic::engine_test::gate_only(true);
    services.broadcast = [this](vornic::SignedVote vote) -> runtime::Task<void> {
      sent.push_back(vote);
      co_return;
    };
    return services;
  }
  vornic::VornicBft& bft() { return const_cast<vornic::VornicBft&>(*runtime::run_to_completion(engine->read())); }

  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 64};
  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<blockchain::ChainLock> chain;
  blockchain::OrphanPool orphans;
  storage::ProposedBlocks proposed;
  vornic::EngineHandle engine;
  std::unique_ptr<ProposedBlockIntake> intake;

  std::vector<std::string> requested;
  int verifications = 0;
  std::function<runtime::Task<Status>(Block)> verify_hook;
  std::vector<vornic::SignedVote> sent;
  std::function<void()> between_resolution_and_cache;
  bool lease = false;
  std::uint64_t gap = 0;
  std::uint64_t local_latest = 0;
  std::uint64_t finalized = 0;
  bool validator = false;
};

TEST(BlockIntakeHelpers, HashesIndexesAndNodeType) {
  EXPECT_FALSE(bytes_to_hash32(std::nullopt));
  EXPECT_FALSE(bytes_to_hash32(Bytes(31, 1)));
  EXPECT_FALSE(bytes_to_hash32(Bytes(33, 1)));
  EXPECT_EQ(bytes_to_hash32(util::hex_decode(hx('7')).value()), vornic::engine_test::h32('7'));

  std::deque<Block> blocks{body_block(1, 1, hx('1'), hx('0')), body_block(2, 2, hx('2'), hx('1'))};
  EXPECT_FALSE(same_index_other_hash({}, 1, hx('1')));
  EXPECT_FALSE(same_index_other_hash(blocks, 2, hx('2')));
  EXPECT_TRUE(same_index_other_hash(blocks, 2, hx('3')));
  EXPECT_FALSE(same_index_other_hash(blocks, 3, hx('3')));

  const std::vector<std::pair<const char*, bool>> types{{"validator", true}, {"VALIDATOR", true}, {"Validator", true},
                                                        {" validator", false}, {"observer", false}};
  for (const auto& [value, expected] : types) {
    ScopedEnv env("NODE_TYPE", value);
    EXPECT_EQ(node_type_from_env(), expected) << value;
  }
  EXPECT_FALSE(node_type_from_env());
}

TEST(BlockIntakeHelpers, CatchUpOwnsOnlyAheadOfTheTipUnderALeaseOrAGap) {
  EXPECT_FALSE(catch_up_owns_proposal(60, 50, true, true, 100));   // extends the tip
  EXPECT_FALSE(catch_up_owns_proposal(50, 50, false, true, 100));  // not ahead
  EXPECT_TRUE(catch_up_owns_proposal(51, 50, false, true, 0));
  EXPECT_TRUE(catch_up_owns_proposal(51, 50, false, false, 8));
  EXPECT_FALSE(catch_up_owns_proposal(51, 50, false, false, 7));
}

TEST_F(BlockIntakeTest, AncientGateDropsBelowTheCutoffOnly) {
  // An unsigned block: passing the gate shows as the structure error.
  auto at = [](std::uint64_t slot) {
    Block b;
    b.index = 3;
    b.slot = slot;
    b.hash = hx('d');
    return b;
  };
  struct Case {
    std::uint64_t finalized, tip, slot;
    bool dropped;
  };
  for (const Case& c : std::vector<Case>{{5000, 6000, 3975, true},
                                         {5000, 6000, 3976, false},
                                         {5000, 4500, 3475, true},
                                         {5000, 4500, 3476, false},
                                         {0, 6000, 1, false},
                                         {100, 6000, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.finalized << "/" << c.tip << "/" << c.slot);
    finalized = c.finalized;
    local_latest = c.tip;  // the chain is empty
    throttle_now() += 1h;
    CapturedLog log;
    const Status st = deliver(at(c.slot));
    EXPECT_EQ(st.has_value(), c.dropped);
    EXPECT_EQ(log.contains("[ANCIENT GATE]"), c.dropped);
  }
  // The margin 0 switches the cutoff off.
  EXPECT_FALSE(blockchain::ancient_cutoff_for(6000, 5000, 0));

  finalized = 5000;
  local_latest = 6000;
  throttle_now() += 1h;
  CapturedLog log;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(deliver(at(100)));
  EXPECT_EQ(log.count("[ANCIENT GATE]"), 1u);
  EXPECT_TRUE(log.has("[throttled] 🛡️ [ANCIENT GATE] Dropping block slot=100 hash=dddddddddddd from peer-1 — below "
                      "finality cutoff 3976 (finalized=5000 tip=6000 margin=1024); sub-finality slots can never be voted",
                      Level::warn));
  throttle_now() += 5s;
  ASSERT_TRUE(deliver(at(100)));
  EXPECT_EQ(log.count("can never be voted (suppressed 9)"), 1u);
}

TEST_F(BlockIntakeTest, KnownStructureAndFixUp) {
  Block b = proposal(5, 50, hx('a'));
  {  // Already materialized: nothing at all.
    std::deque<Block> held{body_block(4, 49, hx('a'), hx('9')), b};
    set_chain(held);
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    EXPECT_TRUE(log.lines().empty());
  }
  tip_at_49();
  Block bad = b;
  bad.state_root.reset();
  EXPECT_EQ(deliver(bad).error(),
            "Invalid proposed block: Lightweight validation error: missing state_root for non-genesis block #5 slot 50");

  // No previous_hash: filled from parent_hash and resolved against it.
  Block fix = proposal(5, 50, hx('a'));
  fix.previous_hash.clear();
  blockchain::test::reseal(fix, blockchain::test::leader_key());
  CapturedLog log;
  EXPECT_TRUE(deliver(fix));
  EXPECT_TRUE(log.has("🛠️ [RECEIVER FIXUP] Filling missing previous_hash with parent_hash for slot 50 "
                      "(parent_prefix=aaaaaaaaaaaa)",
                      Level::warn));
  EXPECT_EQ(verifications, 1);
  EXPECT_TRUE(orphans.stats().count == 0);
}

TEST_F(BlockIntakeTest, CatchUpOwnsBlocksTooFarAheadOrWhileSyncing) {
  // Tip slot 50; the proposals' parent is another block.
  set_chain({body_block(4, 49, hx('a'), hx('9')), body_block(5, 50, hx('5'), hx('a'))});
  const std::string ignored = "[CATCH-UP OWNERSHIP] Ignoring live proposal";
  struct Case {
    std::uint64_t slot;
    bool lease;
    std::uint64_t gap;
    bool owned;
  };
  for (const Case& c : std::vector<Case>{{51, false, 0, false},
                                         {52, false, 7, false},
                                         {53, false, 0, true},
                                         {51, true, 0, true},
                                         {52, false, 8, true}}) {
    SCOPED_TRACE(::testing::Message() << c.slot << " lease=" << c.lease << " gap=" << c.gap);
    lease = c.lease;
    gap = c.gap;
    requested.clear();
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(6, c.slot, hx('a'))));
    EXPECT_EQ(log.contains(ignored), c.owned);
    EXPECT_EQ(log.contains("Cached valid ProposedBlock"), !c.owned);
    if (c.owned) {
      EXPECT_TRUE(log.has(ignored + " slot " + std::to_string(c.slot) +
                              " while actual materialized tip 50 is behind (parent_matches_tip=false); canonical HTTP "
                              "replay owns recovery",
                          Level::debug));
      EXPECT_EQ(requested, std::vector<std::string>{hx('a')});
    }
  }
  // A block on the tip proceeds however far ahead it is.
  lease = true;
  CapturedLog log;
  EXPECT_TRUE(deliver(proposal(6, 60, hx('5'))));
  EXPECT_FALSE(log.contains(ignored));
}

TEST_F(BlockIntakeTest, LeaderCheck) {
  const auto a = seeded_key(11), b = seeded_key(12), c = seeded_key(13), outsider = seeded_key(14);
  std::vector<genesis::ValidatorInfo> validators{validator_of(a), validator_of(b), validator_of(c)};
  const auto decision = vornic::select_leader_for_slot(50, validators, vornic::LeaderKey{});
  ASSERT_TRUE(decision.leader);
  const crypto::Ed25519KeyPair* scheduled = nullptr;
  const crypto::Ed25519KeyPair* other = nullptr;
  for (const auto* k : {&a, &b, &c}) (k->public_key == *decision.leader ? scheduled : other) = k;
  ASSERT_TRUE(scheduled && other);
  tip_at_49();
  const std::string expected = util::base58_encode(*decision.leader).substr(0, 12);

  // No engine: no check.
  {
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(5, 50, hx('a'), outsider)));
    EXPECT_TRUE(log.contains("Cached valid ProposedBlock #5 (slot 50) from peer peer-1"));
  }
  make_engine(seeded_key(15), validators);
  {
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(5, 50, hx('a'), *scheduled)));
    EXPECT_TRUE(log.contains("Cached valid ProposedBlock"));
  }
  {
    CapturedLog log;
    const Block by_other = proposal(5, 50, hx('a'), *other);
    EXPECT_TRUE(deliver(by_other));
    EXPECT_TRUE(log.has("🚫 [STRICT LEADER] Rejecting block for slot 50 — producer " + by_other.leader_pubkey.substr(0, 12) +
                            " is NOT the scheduled leader " + expected + " (strategy=RoundRobin)",
                        Level::warn));
    EXPECT_FALSE(log.contains("Cached valid"));
  }
  {
    CapturedLog log;
    const Block unknown = proposal(5, 50, hx('a'), outsider);
    EXPECT_TRUE(deliver(unknown, "peer-9"));
    EXPECT_TRUE(log.has("🚫 [PROPOSAL REJECT] Unknown leader for slot 50 from peer-9: block.leader_pubkey=" +
                            unknown.leader_pubkey.substr(0, 12) + " expected=" + expected + " (strategy=RoundRobin)",
                        Level::warn));
  }
  {
    // A genesis-height block is not signature-checked: its leader text reaches the check.
    Block genesis_like = proposal(0, 50, hx('a'), outsider);
    genesis_like.leader_pubkey = "not-base58-0OIl";
    genesis_like.hash = blockchain::compute_block_hash(genesis_like);
    CapturedLog log;
    EXPECT_TRUE(deliver(genesis_like, "peer-9"));
    EXPECT_TRUE(log.has("🚫 [PROPOSAL REJECT] Invalid leader pubkey encoding for slot 50 from peer-9", Level::warn));
  }
}

TEST_F(BlockIntakeTest, ParentResolution) {
  const std::string cached_line = "Cached valid ProposedBlock";
  {  // The parent only in the store: known.
    Block parent = body_block(4, 49, hx('a'), hx('9'));
    store_block(parent);
    set_chain({body_block(3, 48, hx('9'), hx('8'))});
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(5, 50, hx('a'))));
    EXPECT_TRUE(log.has("[PARENT LOOKUP] Found parent aaaaaaaaaaaa in RocksDB (not in ring buffer) for incoming block #5",
                        Level::info));
    EXPECT_TRUE(orphans.stats().count == 0);
  }
  set_chain({body_block(3, 48, hx('9'), hx('8'))});
  {  // Index 1: parked at resolution with one request; the queue finds it already parked.
    CapturedLog log;
    const Block b = proposal(1, 49, hx('e'));
    requested.clear();
    EXPECT_TRUE(deliver(b));
    EXPECT_TRUE(log.has("⚠️ [PARENT UNKNOWN] Block slot 49 (index 1) from peer-1 — parent eeeeeeeeeeee not in our chain. "
                        "Caching for BFT consensus (skip optimistic apply).",
                        Level::warn));
    EXPECT_TRUE(log.contains("📦 [ORPHAN POOL] Cached orphan block #1 (" + b.hash.substr(0, 12) +
                             ") waiting for parent eeeeeeeeeeee"));
    EXPECT_TRUE(log.contains(cached_line));
    EXPECT_FALSE(log.contains("[ORPHAN-FAST]"));
    // The resolution's request, then the proposal-only path's.
    EXPECT_EQ(requested, (std::vector<std::string>{hx('e'), hx('e')}));
    EXPECT_TRUE(orphans.contains(b.hash));
  }
  {  // A state root and index 2 or more: cached, then parked by the queue with the fast request.
    throttle_now() += 1h;
    CapturedLog log;
    const Block b = proposal(5, 50, hx('f'));
    requested.clear();
    EXPECT_TRUE(deliver(b));
    EXPECT_TRUE(log.has("🔗 [PARENT UNKNOWN] Block slot 50 (index 5) from peer-1 — parent ffffffffffff not in our chain. "
                        "Proceeding because it has a state_root (potential gap-sync anchor).",
                        Level::info));
    EXPECT_TRUE(log.contains("📦 [CONVERGENCE v3] Parent-unknown block slot 50"));
    EXPECT_TRUE(log.has("[throttled] 🚫 [STATE-SAFE VOTE] Parent ffffffff unknown for slot 50 hash " + b.hash.substr(0, 8) +
                            "; queueing as orphan and refusing optimistic apply/vote",
                        Level::warn));
    EXPECT_TRUE(log.contains("📨 [ORPHAN-FAST] Requesting missing parent ffffffffffff for orphan slot 50 hash " +
                             b.hash.substr(0, 8) + " (immediate)"));
    EXPECT_TRUE(log.contains("[PROPOSAL-ONLY VOTE] Local execution did not verify slot 50"));
    EXPECT_EQ(requested, (std::vector<std::string>{hx('f'), hx('f')}));  // the queue's and the proposal-only path's
    EXPECT_TRUE(orphans.contains(b.hash));
    EXPECT_EQ(verifications, 0);
  }
  {  // Materialized meanwhile (catch-up stored it): no warning, not parked.
    const Block b = proposal(6, 51, hx('c'));
    between_resolution_and_cache = [&] {
      auto guard = runtime::run_to_completion(chain->write());
      guard->chain.push_back(b);
    };
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    between_resolution_and_cache = {};
    EXPECT_FALSE(log.contains("[STATE-SAFE VOTE]"));
    EXPECT_FALSE(orphans.contains(b.hash));
  }
}

TEST_F(BlockIntakeTest, AWriteLockedChainSendsTheBlockToTheOrphanPool) {
  set_chain({body_block(3, 48, hx('9'), hx('8'))});
  local_latest = 48;  // what the busy chain's tip falls back to
  {  // Locked before resolution: nothing cached.
    std::optional<blockchain::ChainWriteGuard> held = runtime::run_to_completion(chain->write());
    CapturedLog log;
    auto out = start(proposal(5, 49, hx('9')));
    ASSERT_TRUE(settle([&] { return clock->pending() > 0; }));
    advance(5s);
    ASSERT_TRUE(settle([&] { return out->has_value(); }));
    held.reset();
    EXPECT_TRUE(out->value());
    EXPECT_TRUE(log.has("[BLOCK INGEST] State read timed out while resolving parent for slot 49; deferring to catch-up",
                        Level::warn));
    EXPECT_EQ(cached(49), 0u);
    EXPECT_EQ(orphans.stats().count, 1u);
  }
  {  // Locked after caching: the queue times out.
    std::optional<blockchain::ChainWriteGuard> held;
    between_resolution_and_cache = [&] { held = std::move(*chain->try_write()); };
    CapturedLog log;
    auto out = start(proposal(5, 50, hx('f')));
    ASSERT_TRUE(settle([&] { return clock->pending() > 0; }));
    advance(5s);
    ASSERT_TRUE(settle([&] { return out->has_value(); }));
    held.reset();
    between_resolution_and_cache = {};
    EXPECT_TRUE(out->value());
    EXPECT_TRUE(log.has("[BlockHandler] Read lock timed out (5s) for slot 50 — queuing to orphan pool", Level::error));
    EXPECT_EQ(cached(50), 1u);
    EXPECT_EQ(orphans.stats().count, 2u);
  }
}

TEST_F(BlockIntakeTest, VoteRule) {
  {  // An all-zero parent_hash: judged by previous_hash, which is the tip.
    tip_at_49();
    Block b = proposal(5, 50, hx('a'));
    b.parent_hash = hx('0');
    blockchain::test::reseal(b, blockchain::test::leader_key());
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    EXPECT_EQ(verifications, 1);
    EXPECT_TRUE(log.contains("[VORNIC VERIFY] Proposal execution verified without state commit: index=5 slot=50 hash=" +
                             b.hash.substr(0, 12)));
    EXPECT_FALSE(log.contains("📥 Stored proposed block"));
  }
  {  // An empty chain (the parent known from the store) never verifies.
    set_chain({});
    local_latest = 50;
    store_block(body_block(4, 49, hx('a'), hx('9')));
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(5, 51, hx('a'))));
    EXPECT_EQ(verifications, 1);
    EXPECT_TRUE(log.has("🚫 [STATE-SAFE VOTE] Block slot=51 parent=aaaaaaaa does not extend local tip=; refusing "
                        "optimistic apply/vote until sync/reorg supplies the parent chain",
                        Level::warn));
    EXPECT_TRUE(log.contains("📥 Stored proposed block"));
    EXPECT_TRUE(log.contains("[PROPOSAL-ONLY VOTE]"));
  }
  {  // Tip 100, finalized 300: the floor is 100 and slot 90 conflicts.
    set_chain({body_block(80, 89, hx('a'), hx('9')), body_block(81, 100, hx('b'), hx('a'))}, 300);
    CapturedLog log;
    EXPECT_TRUE(deliver(proposal(85, 90, hx('a'))));
    EXPECT_TRUE(log.has("⚠️ [FINALIZATION GUARD] finalized_slot=300 is ahead of local tip_slot=100 for "
                        "scheduled-leader handling; clamping to tip",
                        Level::warn));
    EXPECT_TRUE(log.has("🚫 [FINALIZATION GUARD] Rejecting block at slot 90 (finalized_slot=100) - conflicts with "
                        "finalized chain",
                        Level::warn));
    EXPECT_FALSE(log.contains("[PROPOSAL-ONLY VOTE]"));
  }
  {  // Held without body at the floor: no line of the rule, then proposal-only.
    Block b = proposal(85, 90, hx('a'));
    Block header;
    header.index = b.index;
    header.slot = b.slot;
    header.hash = b.hash;
    header.previous_hash = hx('a');
    set_chain({body_block(80, 89, hx('a'), hx('9')), header, body_block(86, 100, hx('b'), hx('a'))}, 300);
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    EXPECT_FALSE(log.contains("Rejecting block at slot 90"));
    EXPECT_FALSE(log.contains("does not extend"));
    EXPECT_TRUE(log.has("[PROPOSAL-ONLY VOTE] Local execution did not verify slot 90 hash " + b.hash.substr(0, 12) +
                            "; caching/requesting parents and refusing BFT vote",
                        Level::warn));
  }
}

TEST_F(BlockIntakeTest, CacheAndDurableBackup) {
  tip_at_49();
  const Block b = proposal(5, 50, hx('a'));
  {
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    EXPECT_TRUE(deliver(b));  // not materialized: runs again
    EXPECT_EQ(cached(50), 1u);
    EXPECT_EQ(log.count("🔁 Duplicate ProposedBlock hash detected for slot 50, skipping cache"), 1u);
    EXPECT_EQ(log.count("💾 [PERSISTENCE] Saved durable proposal backup for slot 50 hash " + b.hash.substr(0, 8)), 2u);
    EXPECT_EQ(log.count("✅ Cached valid ProposedBlock #5 (slot 50) from peer peer-1"), 2u);
  }
  EXPECT_TRUE(deliver(proposal(5, 50, hx('a'), seeded_key(3))));
  EXPECT_EQ(cached(50), 2u);

  // What the readers of the backup read.
  make_engine(seeded_key(1), {});
  auto stored = runtime::run_to_completion(vornic::read_stored_proposal(bft(), b.hash));
  ASSERT_TRUE(stored);
  EXPECT_EQ(blockchain::decode_stored_block(*stored).value(), b);

  // A failed backup write is only logged.
  ASSERT_TRUE(db->db().raw().DropColumnFamily(db->db().cf(storage::BUFFERED_BLOCKS_CF)).ok());
  CapturedLog log;
  EXPECT_TRUE(deliver(proposal(6, 51, hx('a'))));
  EXPECT_EQ(cached(51), 1u);
  EXPECT_TRUE(log.has("⚠️ [PERSISTENCE] Failed to save proposal backup for slot 51: ", Level::warn));
  EXPECT_TRUE(log.contains("✅ Cached valid ProposedBlock #6 (slot 51) from peer peer-1"));
}

TEST_F(BlockIntakeTest, SingleFlight) {
  tip_at_49();
  const Block b = proposal(5, 50, hx('a'));
  for (const bool materialize : {true, false}) {
    SCOPED_TRACE(materialize ? "first materializes" : "first does not");
    set_chain({body_block(4, 49, hx('a'), hx('9'))});
    auto [release, released] = runtime::oneshot<bool>();
    auto gate = std::make_shared<runtime::OneShotReceiver<bool>>(std::move(released));
    verify_hook = [gate](Block) -> runtime::Task<Status> {
      (void)co_await gate->recv();
      co_return Status{};
    };
    CapturedLog log;
    auto first = start(b);
    ASSERT_TRUE(settle([&] { return verifications > 0; }));
    verify_hook = {};
    auto second = start(b);
    // The first waits for its verification, the second for the owner.
    ASSERT_TRUE(settle([&] { return clock->pending() >= 2; }));
    EXPECT_FALSE(second->has_value());
    if (materialize) runtime::run_to_completion(chain->write())->chain.push_back(b);
    release.send(true);
    ASSERT_TRUE(settle([&] { return first->has_value() && second->has_value(); }));
    EXPECT_TRUE(first->value() && second->value());
    EXPECT_EQ(log.contains("[BLOCK INGEST SINGLEFLIGHT] slot=50 hash=" + b.hash.substr(0, 12) + " already materialized"),
              materialize);
    EXPECT_EQ(log.contains("🔁 Duplicate ProposedBlock hash detected"), !materialize);
    verifications = 0;
  }
  EXPECT_EQ(intake->singleflight_entries(), 1u);
}

TEST_F(BlockIntakeTest, AnOwnerHeldOverTenSecondsFailsTheSecondDelivery) {
  tip_at_49();
  const Block b = proposal(5, 50, hx('a'));
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored with its body" : "not stored");
    if (stored) {
      store_block(b);
      storage::clear_block_caches();
    }
    // The first delivery owns the hash and waits for the proposal cache.
    std::optional<runtime::WriteGuard<storage::ProposedBlocksBySlot>> cache = runtime::run_to_completion(proposed.write());
    auto first = start(b);
    auto second = start(b);
    ASSERT_TRUE(settle([&] { return clock->pending() > 0; }));
    advance(10s);
    ASSERT_TRUE(settle([&] { return second->has_value(); }));
    if (stored) {
      EXPECT_TRUE(second->value());
    } else {
      EXPECT_EQ(second->value().error(), "block ingest owner exceeded 10s slot=50 hash=" + b.hash.substr(0, 12));
    }
    cache.reset();
    ASSERT_TRUE(settle([&] { return first->has_value(); }));
    EXPECT_TRUE(first->value());
  }
}

TEST_F(BlockIntakeTest, Verification) {
  tip_at_49();
  {  // Outlasting 8 s: no vote from this delivery, no registry entry; the work goes on.
    bool finished = false;
    verify_hook = [&finished](Block) -> runtime::Task<Status> {
      co_await runtime::sleep(9s);
      finished = true;
      co_return Status{};
    };
    validator = true;
    const Block b = proposal(5, 50, hx('a'));
    CapturedLog log;
    auto out = start(b);
    ASSERT_TRUE(settle([&] { return clock->pending() > 1; }));
    advance(8s);
    ASSERT_TRUE(settle([&] { return out->has_value(); }));
    EXPECT_TRUE(log.has("[VORNIC VERIFY] Handler timed out after 8s for slot 50 index 5; verification continues in "
                        "background and this delivery will not vote",
                        Level::warn));
    EXPECT_TRUE(log.contains("[PROPOSAL-ONLY VOTE]"));
    EXPECT_FALSE(vornic::verified_block_registry().lookup(b.hash));
    EXPECT_FALSE(finished);
    advance(1s);
    ASSERT_TRUE(settle([&] { return finished; }));
    EXPECT_FALSE(vornic::verified_block_registry().lookup(b.hash));
  }
  struct Case {
    const char* error;
    bool materialize;  // the verifier leaves the block in the chain
    bool verified;
  };
  for (const Case& c : std::vector<Case>{{"transaction already applied", false, false},
                                         {"transaction already applied", true, true},
                                         {"block with the same hash is stored", true, true},
                                         {"proposal deterministic execution failed: bad root", false, false}}) {
    SCOPED_TRACE(c.error);
    tip_at_49();
    validator = false;
    vornic::verified_block_registry().clear();
    const Block b = proposal(5, 50, hx('a'));
    verify_hook = [this, c, b](Block) -> runtime::Task<Status> {
      if (c.materialize) runtime::run_to_completion(chain->write())->chain.push_back(b);
      co_return Err(std::string(c.error));
    };
    CapturedLog log;
    EXPECT_TRUE(deliver(b));
    EXPECT_EQ(log.contains(std::string("[VORNIC VERIFY] Benign duplicate: ") + c.error + ". Safe to vote."), c.verified);
    EXPECT_EQ(log.contains(std::string("[VORNIC VERIFY] Execution failure: ") + c.error +
                           ". Block stays in proposals. NOT voting."),
              !c.verified);
    EXPECT_EQ(vornic::verified_block_registry().lookup(b.hash).has_value(), c.verified);
  }
}

TEST_F(BlockIntakeTest, AnObserverNeitherImportsNorVotes) {
  tip_at_49();
  make_engine(seeded_key(1), {validator_of(blockchain::test::leader_key())});
  vornic::engine_test::ScopedOwnVoteServices voting{recording_vote_services()};
  CapturedLog log;
  EXPECT_TRUE(deliver(proposal(5, 50, hx('a'))));
  EXPECT_TRUE(log.has("[OBSERVER] Block slot 50 materialized locally; skipping BFT import and vote work", Level::debug));
  EXPECT_TRUE(runtime::run_to_completion(bft().proposals.read())->empty());
  EXPECT_TRUE(runtime::run_to_completion(bft().vote_pool.read())->empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(BlockIntakeTest, AValidatorVotesOnceOnAVerifiedProposalAndSendsTheStoredVote) {
  vornic::engine_test::ScopedOwnVoteServices voting{recording_vote_services()};
  const auto own = seeded_key(21), leader = seeded_key(22);
  ScopedEnv node_id("NODE_ID", util::base58_encode(own.public_key).c_str());
  std::vector<genesis::ValidatorInfo> validators{validator_of(own), validator_of(leader)};
  std::uint64_t slot = 50;
  while (*vornic::select_leader_for_slot(slot, validators, own.public_key).leader != leader.public_key) ++slot;
  set_chain({body_block(4, slot - 1, hx('a'), hx('9'))});
  make_engine(own, validators);
  validator = true;
  const Block b = proposal(5, slot, hx('a'), leader);
  EXPECT_TRUE(deliver(b));
  EXPECT_TRUE(deliver(b));
  settle([&] { return tasks.size() == 0; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, slot);
  EXPECT_EQ(util::hex_encode(sent[0].block_hash), b.hash);
  EXPECT_EQ(sent[0].validator, own.public_key);
  EXPECT_EQ(storage::load_finality_votes(*db).value().size(), 1u);
  EXPECT_TRUE(runtime::run_to_completion(bft().proposals.read())->contains(slot));
}

// The direct fallback vote over the engine, with the block on the local chain at slot 3.
class DirectVoteTest : public BlockIntakeTest {
 protected:
  void SetUp() override {
    BlockIntakeTest::SetUp();
    set_chain(vornic::engine_test::linear_chain(3));
    block = chain_block(3);
  }
  Block chain_block(std::uint64_t slot) {
    auto guard = runtime::run_to_completion(chain->read());
    return guard->chain.at(slot - 1);
  }
  // Validators `own` and `other`, named so that `other` leads slot 3 and proposed the block.
  void two_validators() {
    std::vector<genesis::ValidatorInfo> validators{validator_of(own), validator_of(other)};
    if (*vornic::select_leader_for_slot(3, validators, own.public_key).leader == own.public_key) std::swap(own, other);
    make_engine(own, validators);
    block.leader_pubkey = util::base58_encode(other.public_key);
  }
  void vote() {
    ctx.restart();
    runtime::run_to_completion(ctx, direct_fallback_vote(block, engine, [this](vornic::SignedVote v) -> runtime::Task<void> {
      sent.push_back(v);
      co_return;
    }));
  }
  std::size_t pooled() {
    auto pool = runtime::run_to_completion(bft().vote_pool.read());
    return pool->contains(3) ? pool->at(3).size() : 0;
  }

  vornic::engine_test::ScopedOwnVoteServices voting{vornic::engine_test::gate_only(true)};
  crypto::Ed25519KeyPair own = seeded_key(31), other = seeded_key(32);
  Block block;
};

TEST_F(DirectVoteTest, StakeZeroHoldsOncePerThirtySeconds) {
  make_engine(own, {validator_of(other)});
  CapturedLog log;
  vote();
  vote();
  EXPECT_EQ(log.count("[VOTE HOLD] Direct fallback vote suppressed for " + util::base58_encode(own.public_key).substr(0, 12) +
                      " at slot 3: stake=0. Node remains follower/observer until registered stake is active."),
            1u);
  throttle_now() += 30s;
  vote();
  EXPECT_EQ(log.count("[VOTE HOLD] Direct fallback vote suppressed"), 2u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(DirectVoteTest, LeaderDecision) {
  two_validators();
  {
    make_engine(other, {validator_of(own), validator_of(other)});
    CapturedLog log;
    vote();
    EXPECT_TRUE(log.has("⚖️ [DIRECT-VOTE] We are leader for slot 3 - skipping", Level::debug));
    two_validators();
  }
  block.leader_pubkey = util::base58_encode(seeded_key(33).public_key);
  {
    CapturedLog log;
    vote();
    EXPECT_TRUE(log.contains("🚫 [DIRECT-VOTE] Rejecting slot 3 hash 333333333333: block leader"));
    EXPECT_TRUE(sent.empty());
  }
  {  // Allowed by the switch, in any case.
    ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", " On ");
    CapturedLog log;
    vote();
    EXPECT_TRUE(log.contains("✅ [DIRECT-VOTE] Added vote for slot 3 hash 333333333333"));
    EXPECT_TRUE(log.contains("📡 [DIRECT-VOTE] Broadcast vote for slot 3 hash 333333333333"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pooled(), 1u);
  }
  {  // Voted already: the pool and the tower both say so.
    CapturedLog log;
    ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", "on");
    vote();
    EXPECT_TRUE(log.has("🔄 [DIRECT-VOTE] Already voted at/after slot 3 - skipping", Level::debug));
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST_F(DirectVoteTest, NoScheduledLeaderRefusesEvenWhenAllowed) {
  two_validators();
  ScopedEnv published("VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", "1");
  ScopedEnv allow("VELTA_ALLOW_UNSCHEDULED_LEADER", "1");
  CapturedLog log;
  vote();
  EXPECT_TRUE(log.has("🚫 [DIRECT-VOTE] No scheduled leader for slot 3; refusing fallback vote", Level::warn));
  EXPECT_TRUE(sent.empty());
}

TEST_F(DirectVoteTest, TowerRefusalAndFailedPersistenceSendNothing) {
  two_validators();
  {  // A locked vote on another fork.
    auto tower = runtime::run_to_completion(bft().tower.write());
    ASSERT_TRUE(tower->tower_check_vote(2, vornic::engine_test::h32('e'), vornic::engine_test::h32('1'), {}));
  }
  {
    CapturedLog log;
    vote();
    EXPECT_TRUE(log.contains("🚫 [DIRECT-VOTE] Tower rejected vote for slot 3: Lockout violation: "));
    EXPECT_TRUE(log.contains("| Stats: votes=1, resets="));
    EXPECT_TRUE(sent.empty());
  }
  runtime::run_to_completion(bft().tower.write())->votes.clear();
  runtime::run_to_completion(bft().tower.write())->last_vote_slot = 0;
  ASSERT_TRUE(db->db().raw().DropColumnFamily(db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  CapturedLog log;
  vote();
  EXPECT_TRUE(log.contains("🚫 [DIRECT-VOTE] Vote for slot 3 was not stored durably; withdrawn, not broadcast"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pooled(), 0u);
}

TEST_F(DirectVoteTest, ABlockOffTheLocalChainOrWithABadHashIsRefused) {
  two_validators();
  block.hash = hx('e');
  {
    CapturedLog log;
    vote();
    EXPECT_TRUE(log.has("🚫 [DIRECT-VOTE] Refusing fallback vote for slot 3 hash eeeeeeeeeeee: block is not local "
                        "canonical/materialized",
                        Level::warn));
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace velta::network
