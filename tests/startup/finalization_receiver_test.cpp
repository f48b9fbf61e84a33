// The finalization receiver, one event per case, over a fake engine, chain and manager.
#include "startup/tasks/finalization_receiver.hpp"

#include <gtest/gtest.h>

#include "consensus/vote_actor.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "tx_fabric/fabric.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;

std::string receiver_hash(char digit) { return std::string(64, digit); }

blockchain::Block receiver_block(std::uint64_t slot, const std::string& hash, std::size_t transactions) {
  blockchain::Block b;
  b.index = slot;
  b.slot = slot;
  b.hash = hash;
  for (std::size_t i = 0; i < transactions; ++i) {
    transaction::Transaction tx;
    tx.amount = i + 1;
    b.transactions.push_back(tx);
  }
  return b;
}

struct ReceiverCase {
  const char* name;
  std::uint64_t tip_slot = 99;
  bool proposed = true;          // the body is among the proposals of slot 100
  bool other_proposal = false;   // a block of another hash is
  bool in_chain = false;         // the body is in the in-memory chain
  bool restoring = false;
  std::string engine_hash = receiver_hash('f');
  std::size_t transactions = 2;
  bool peers = true;
  const char* line;              // a line the case must log
  bool recorded;                 // the manager holds the hash for slot 100 afterwards
};

TEST(FinalizationReceiver, EventTable) {
  const std::string h = receiver_hash('f');
  const std::vector<ReceiverCase> cases = {
      {.name = "no gap", .line = "Block #100 (slot 100) queued for commit pipeline (2 txns)", .recorded = true},
      {.name = "gap", .tip_slot = 95, .line = "Slot-based gap sync complete! Applied 3 blocks", .recorded = true},
      {.name = "restore", .restoring = true, .line = "Dropping stale branch event slot=100 hash=ffffffffffff",
       .recorded = false},
      {.name = "stale hash", .engine_hash = receiver_hash('e'), .line = "Dropping stale branch event", .recorded = false},
      {.name = "chain only", .proposed = false, .in_chain = true,
       .line = "Recovered block for slot 100 from blockchain storage", .recorded = true},
      {.name = "nowhere", .proposed = false, .line = "[FINALIZED-NOTFOUND] Refusing to record finalized hash for slot 100",
       .recorded = false},
      {.name = "other hash only", .proposed = false, .other_proposal = true,
       .line = "Block for slot 100 found but hash mismatch", .recorded = false},
      {.name = "no transactions", .transactions = 0, .line = "[TX_FABRIC] Marked 0 TXs as Finalized for slot 100",
       .recorded = true},
      {.name = "no peer manager", .tip_slot = 95, .peers = false, .line = "Cannot catch up: PeerManager is missing",
       .recorded = true},
  };
  for (const ReceiverCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
    {
      auto bft = runtime::run_to_completion(engine->write());
      runtime::run_to_completion(bft->finalized_hash_by_slot.write())->emplace(100, c.engine_hash);
    }
    auto chain = std::make_shared<blockchain::ChainLock>();
    {
      auto guard = runtime::run_to_completion(chain->write());
      guard->chain.push_back(receiver_block(c.tip_slot, receiver_hash('1'), 0));
      if (c.in_chain) guard->chain.push_back(receiver_block(100, h, c.transactions));
    }
    storage::ProposedBlocks proposed;
    {
      auto guard = runtime::run_to_completion(proposed.write());
      if (c.proposed) (*guard)[100].push_back(receiver_block(100, h, c.transactions));
      if (c.other_proposal) (*guard)[100].push_back(receiver_block(100, receiver_hash('2'), c.transactions));
    }
    auto manager = consensus::make_manager_handle(consensus::ConsensusManager({}, receiver_hash('0'), 0));
    tx_fabric::FabricSizing sizing;
    sizing.dedup.bloom_bits = 1 << 16;
    auto fabric = tx_fabric::tx_fabric_new({}, sizing);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> syncs;
    int catch_ups = 0;

    FinalizationReceiverDeps deps;
    deps.engine = engine;
    deps.chain = chain;
    if (c.peers) deps.peer_manager = std::make_shared<network::PeerManager>(std::make_shared<node::NodeConfig>(), nullptr);
    deps.proposed = &proposed;
    deps.consensus_manager = [manager] { return manager; };
    deps.fabric = [fabric] { return fabric; };
    deps.restore_in_progress = [&] { return c.restoring; };
    deps.slot_catch_up = [&](std::uint64_t) -> runtime::Task<void> {
      ++catch_ups;
      co_return;
    };
    deps.block_sync_driver = [&](std::uint64_t from, std::uint64_t to) -> runtime::Task<Result<std::uint64_t>> {
      syncs.emplace_back(from, to);
      co_return std::uint64_t{3};
    };

    CapturedLog log;
    runtime::run_to_completion(handle_finalization_event(deps, 100, h));
    EXPECT_TRUE(log.contains(c.line)) << (log.messages().empty() ? "" : log.messages().back());

    auto cm = runtime::run_to_completion(manager->read());
    EXPECT_EQ(cm->finalized_hashes.contains(100), c.recorded);
    EXPECT_EQ(cm->finalized_slot, c.recorded ? 100u : 0u);
    EXPECT_EQ(fabric->counters.total_finalized.load(), c.recorded ? c.transactions : 0u);
    auto after = runtime::run_to_completion(proposed.read());
    const bool body_present = after->contains(100) &&
                              std::any_of(after->at(100).begin(), after->at(100).end(),
                                          [&](const blockchain::Block& b) { return b.hash == h; });
    EXPECT_EQ(body_present, c.recorded || c.proposed);
    const bool gap = c.recorded && c.tip_slot + 1 < 100;
    EXPECT_EQ(log.contains("[SYNC GAP] Detected synchronization gap: Local slot 95 vs Finalized slot 100"), gap);
    EXPECT_EQ(syncs.size(), gap && c.peers ? 1u : 0u);
    if (!syncs.empty()) {
      EXPECT_EQ(syncs.front(), (std::pair<std::uint64_t, std::uint64_t>{95, 100}));
    }
    EXPECT_EQ(catch_ups, std::string(c.name) == "nowhere" || std::string(c.name) == "other hash only" ? 1 : 0);
  }
}

TEST(FinalizationReceiver, EndsWhenTheSenderCloses) {
  auto events = std::make_shared<runtime::Channel<vornic::FinalizationEvent>>(4);
  events->close();
  CapturedLog log;
  runtime::run_to_completion(finalization_receiver(events, FinalizationReceiverDeps{}));
  EXPECT_TRUE(log.contains("[FINALIZATION RECEIVER] Started - waiting for forwarded finalization events"));
  EXPECT_TRUE(log.contains("Finalization receiver task exiting (sender closed)"));
}

}  // namespace
}  // namespace velta::startup
