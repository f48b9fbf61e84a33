// Finding a finalized block: sparse candidates, the canonical acknowledgement, the peer budget,
// a forged peer block, the stuck quarantine of every holder and the closed commit gate.
#include <gtest/gtest.h>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "commit_pipeline/pipeline_rig.hpp"

namespace velta::commit_pipeline {
namespace {

using test::PipelineRig;
using test_support::CapturedLog;
using Level = util::log::Level;

TEST(CommitPipelineMaterialize, SparseProposalsSendThePipelineToPeers) {
  struct Case {
    const char* name;
    std::function<void(blockchain::Block&)> shape;
    bool sparse;
  };
  const auto header = [](blockchain::Block& b) {
    b.poh.clear();
    b.signature.clear();
    b.tx_root = std::string(64, '0');
  };
  const Case cases[] = {
      {"snapshot stub", [](blockchain::Block& b) { b.is_snapshot_stub = true; }, true},
      {"header with 64 zero tx_root", header, true},
      {"63 zeros", [&](blockchain::Block& b) {
        header(b);
        b.tx_root = std::string(63, '0');
      }, false},
      {"65 zeros", [&](blockchain::Block& b) {
        header(b);
        b.tx_root = std::string(65, '0');
      }, false},
      {"one transaction",
       [&](blockchain::Block& b) {
         header(b);
         b.transactions.push_back(test::transfer("a", "b", 0, 0));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    blockchain::Block b = rig.block_on(rig.genesis, 1);
    c.shape(b);
    b.hash = blockchain::compute_block_hash(b);
    rig.propose(b);
    rig.finalize(1, {{1, b.hash}});
    rig.peers->peers = {"peer-1"};
    CapturedLog log;
    rig.tick();
    EXPECT_EQ(rig.peers->asked.size(), c.sparse ? 1u : 0u);
    EXPECT_EQ(log.contains("🔧 [FIX-9 REPAIR] Local block for finalized slot 1 is sparse (snapshot/header); fetching "
                           "full block"),
              c.sparse);
    EXPECT_EQ(rig.applied.size(), c.sparse ? 0u : 1u);
  }
}

TEST(CommitPipelineMaterialize, BlockOnTheCanonicalChainIsAcknowledgedWithoutApplication) {
  PipelineRig rig;
  blockchain::Block b = rig.block_on(rig.genesis, 3);
  rig.append(b);
  rig.finalize(3, {{3, b.hash}});
  rig.set_committed(2);
  CapturedLog log;
  rig.tick();
  EXPECT_TRUE(log.contains("✅ [COMMIT PIPELINE] Slot 3 already on canonical chain (committed via another path)"));
  EXPECT_EQ(rig.committed(), 3u);
  EXPECT_TRUE(rig.applied.empty());
}

TEST(CommitPipelineMaterialize, BlockOffTheCanonicalPathIsTheCandidate) {
  PipelineRig rig;
  blockchain::Block b = rig.block_on(rig.genesis, 2);
  blockchain::Block stranger = rig.genesis;
  stranger.hash = std::string(64, 'c');
  blockchain::Block c = rig.block_on(stranger, 3);
  rig.append(b);
  rig.append(c);  // the walk from this tip never reaches b
  rig.finalize(2, {{2, b.hash}});
  rig.set_committed(1);
  CapturedLog log;
  rig.tick();
  EXPECT_TRUE(log.has(fmt::format("🔀 [COMMIT PIPELINE] Slot 2 hash {} is materialized off canonical tip; treating as "
                                  "finalized reorg candidate",
                                  b.hash.substr(0, 8)),
                      Level::warn));
  // The candidate's parent is not the tip: the tip check refuses it.
  EXPECT_TRUE(log.contains("Refusing inline rollback: finalized slot 2"));
  EXPECT_TRUE(rig.peers->asked.empty());
  EXPECT_EQ(rig.committed(), 1u);
}

TEST(CommitPipelineMaterialize, OnlyTheFirstFivePeersAreAsked) {
  PipelineRig rig;
  rig.peers->peers = {"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  rig.finalize(1, {{1, std::string(64, 'f')}});
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.peers->asked, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_TRUE(log.contains("🔧 [FIX-9 REPAIR] Peer p1 failed for slot 1: unreachable"));
  EXPECT_EQ(rig.pipeline().repair_attempts().at(1), 1u);
  EXPECT_EQ(rig.missing_reports, (std::vector<std::uint64_t>{1}));
}

TEST(CommitPipelineMaterialize, PeerBlockIsTakenOnlyWhenItsBodyHashesToTheFinalizedHash) {
  PipelineRig rig;
  blockchain::Block real = rig.block_on(rig.genesis, 1);
  blockchain::Block forged = real;
  forged.poh = "forged";  // the `hash` text still names the finalized block
  rig.finalize(1, {{1, real.hash}});
  rig.peers->peers = {"forger", "honest"};
  rig.peers->answers.emplace("forger", std::vector<blockchain::Block>{forged});
  CapturedLog log;
  rig.tick();
  EXPECT_TRUE(log.contains("waiting for repair (attempt 1/60)"));
  EXPECT_TRUE(rig.applied.empty());

  rig.peers->answers.emplace("honest", std::vector<blockchain::Block>{real});
  rig.tick();
  EXPECT_TRUE(log.contains("🔧 [FIX-9 REPAIR] Fetched missing finalized block for slot 1 from peer honest (window 1..17)"));
  EXPECT_EQ(rig.applied, (std::vector<std::string>{real.hash}));
  EXPECT_EQ(rig.committed(), 1u);
  EXPECT_TRUE(rig.pipeline().repair_attempts().empty());
}

TEST(CommitPipelineMaterialize, SixtiethMissQuarantinesEveryHolderOfTheStaleHash) {
  PipelineRig rig;
  const std::string stale(64, 'f');
  const std::string short_hash = stale.substr(0, 8);
  rig.engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  {
    auto engine = runtime::run_to_completion(rig.io, rig.engine->read());
    auto hashes = runtime::run_to_completion(rig.io, const_cast<vornic::VornicBft&>(*engine).finalized_hash_by_slot.write());
    (*hashes)[1] = stale;
  }
  {
    auto chain = runtime::run_to_completion(rig.io, rig.chain->write());
    chain->finalized_hashes[1] = stale;
  }
  storage::Store& db = rig.database->db();
  ASSERT_TRUE(db.put(db.cf(storage::FINALIZED_HASHES_CF), storage::be8(1), stale));
  rig.finalize(1, {{1, stale}});

  CapturedLog log;
  for (int i = 0; i < 59; ++i) rig.tick();
  EXPECT_TRUE(log.has(fmt::format("⚠️ [FIX-9] Finalized slot 1 block {} not found locally or from peers — waiting for "
                                  "repair (attempt 59/60)",
                                  short_hash),
                      Level::warn));
  EXPECT_EQ(rig.missing_reports.size(), 59u);
  EXPECT_FALSE(blockchain::is_emergency_resync_requested());

  rig.tick();
  EXPECT_TRUE(log.contains(fmt::format("⚠️ [FIX-9 STUCK-QUARANTINE] Finalized slot 1 block {} still missing after 60 "
                                       "attempts; quarantining stale finalized hash and forcing auto-resync",
                                       short_hash)));
  EXPECT_TRUE(log.contains("Removed stale ConsensusManager finalized hash for slot 1"));
  EXPECT_TRUE(log.contains("Removed stale BFT finalized hash for slot 1"));
  EXPECT_TRUE(log.contains("Removed stale BlockchainState finalized hash for slot 1"));
  EXPECT_EQ(rig.missing_reports.size(), 60u);
  EXPECT_TRUE(blockchain::is_emergency_resync_requested());
  EXPECT_TRUE(rig.pipeline().repair_attempts().empty());
  EXPECT_FALSE(rig.stored(storage::FINALIZED_HASHES_CF, std::string(reinterpret_cast<const char*>(storage::be8(1).data()), 8)));
  {
    auto cm = runtime::run_to_completion(rig.io, rig.manager->read());
    EXPECT_FALSE(cm->finalized_hashes.contains(1));
    auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
    EXPECT_FALSE(chain->finalized_hashes.contains(1));
    auto engine = runtime::run_to_completion(rig.io, rig.engine->read());
    auto hashes = runtime::run_to_completion(rig.io, const_cast<vornic::VornicBft&>(*engine).finalized_hash_by_slot.read());
    EXPECT_FALSE(hashes->contains(1));
  }
  EXPECT_EQ(rig.committed(), 0u);

  // The next tick finds no hash for the slot and skips it as empty.
  rig.tick();
  EXPECT_EQ(rig.committed(), 1u);
}

TEST(CommitPipelineMaterialize, ClosedCommitGateRefusesEveryAttemptAndRaisesTheFlagsOnce) {
  PipelineRig rig;
  blockchain::Block b = rig.block_on(rig.genesis, 1);
  rig.propose(b);
  rig.finalize(1, {{1, b.hash}});
  account::SNAPSHOT_RESTORE_IN_PROGRESS = true;
  CapturedLog log;
  rig.tick();
  rig.tick();
  EXPECT_EQ(log.count("[COMMIT PIPELINE] Refusing finalized block commit at slot 1: canonical ledger commits are "
                      "disabled until a verified snapshot restore completes"),
            2u);
  EXPECT_EQ(log.count("🚨 [ACCOUNT-STATE] Marked account state UNTRUSTED: canonical commit attempted after an "
                      "incomplete snapshot restore."),
            1u);
  EXPECT_EQ(log.count("Emergency resync REQUESTED: canonical commit blocked by incomplete snapshot restore."), 1u);
  EXPECT_TRUE(rig.applied.empty());
  EXPECT_EQ(rig.committed(), 0u);
}

}  // namespace
}  // namespace velta::commit_pipeline
