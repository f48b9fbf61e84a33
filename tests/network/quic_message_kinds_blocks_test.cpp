#include "network/quic_message_kinds_blocks.hpp"

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_message.hpp"
#include "network/memory_connection.hpp"
#include "runtime/task.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using runtime::Task;
using Level = util::log::Level;

// Blocks "h0" <- "h1" <- ... linked by previous_hash, slot = index.
std::map<std::string, blockchain::Block> linked_blocks(std::size_t count) {
  std::map<std::string, blockchain::Block> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    blockchain::Block block;
    block.index = i;
    block.slot = i;
    block.hash = "h" + std::to_string(i);
    block.previous_hash = i == 0 ? "" : "h" + std::to_string(i - 1);
    blocks[block.hash] = block;
  }
  return blocks;
}

// Services over a block map, recording the intake and the in-flight clears.
struct BlockRig {
  explicit BlockRig(std::size_t count) : blocks(linked_blocks(count)) {
    services.find_block = [this](std::string hash) -> Task<std::optional<blockchain::Block>> {
      auto it = blocks.find(hash);
      if (it == blocks.end()) co_return std::nullopt;
      co_return it->second;
    };
    services.handle_proposed_block = [this](blockchain::Block block, std::string peer) -> Task<Status> {
      intake.emplace_back(block.hash, peer);
      if (auto it = refusals.find(block.hash); it != refusals.end()) co_return Err(it->second);
      co_return Status{};
    };
    services.proposals_with_parent = [this](std::string parent) -> Task<std::vector<blockchain::Block>> {
      std::vector<blockchain::Block> found;
      for (const auto& orphan : orphans) {
        if (orphan.previous_hash == parent) found.push_back(orphan);
      }
      co_return found;
    };
    services.clear_in_flight = [this](const std::string& hash) { cleared.push_back(hash); };
  }

  template <class T>
  T run(Task<T> task) {
    return runtime::run_to_completion(ctx, std::move(task));
  }
  void run(Task<void> task) { runtime::run_to_completion(ctx, std::move(task)); }

  boost::asio::io_context ctx;
  std::map<std::string, blockchain::Block> blocks;
  std::map<std::string, std::string> refusals;
  std::vector<blockchain::Block> orphans;
  BlockKindServices services;
  std::vector<std::pair<std::string, std::string>> intake;
  std::vector<std::string> cleared;
};

TEST(BlockRequestRun, WalksBackAtMost64BlocksAndStopsAtAStubOrAGap) {
  struct Case {
    const char* name;
    std::string requested;
    std::string stub;  // this block becomes a snapshot stub
    std::size_t size;
    std::string first;
  };
  const Case cases[] = {
      {"long chain: the requested block and 63 ancestors", "h99", "", 64, "h36"},
      {"short chain: down to the first block", "h5", "", 6, "h0"},
      {"a stub ends the walk", "h10", "h7", 3, "h8"},
      {"the requested block is a stub", "h10", "h10", 0, ""},
      {"unknown block", "nope", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockRig rig(100);
    if (!c.stub.empty()) rig.blocks[c.stub].is_snapshot_stub = true;
    auto run = rig.run(block_request_run(rig.services, c.requested));
    ASSERT_EQ(run.size(), c.size);
    if (run.empty()) continue;
    EXPECT_EQ(run.front().hash, c.first);
    EXPECT_EQ(run.back().hash, c.requested);
    for (std::size_t i = 1; i < run.size(); ++i) EXPECT_EQ(run[i].previous_hash, run[i - 1].hash);
  }
}

// The response the requesting side reads from the next uni-stream.
Task<std::optional<GossipMessageData>> read_response(std::shared_ptr<QuicConnection> requester) {
  auto stream = co_await requester->accept_uni();
  if (!stream) co_return std::nullopt;
  auto bytes = co_await (*stream)->read_to_end(std::size_t{4} << 20);
  if (!bytes) co_return std::nullopt;
  auto envelope = decode_envelope(*bytes);
  if (!envelope) co_return std::nullopt;
  co_return std::move(envelope->data);
}

TEST(BlockRequest, AChainOf64IsAnsweredOnANewUniStreamWithTheCounters) {
  BlockRig rig(100);
  auto pair = make_memory_connection_pair(*SocketAddr::parse("10.0.0.1:1"), *SocketAddr::parse("10.0.0.2:2"));
  auto& cells = metrics::metric_cells();
  const auto sent = cells.block_responses_sent_total.load();
  const auto chained = cells.block_response_chain_blocks_total.load();
  test_support::CapturedLog log;
  rig.run(handle_block_request(rig.services, pair.second, "h80", "Peer"));
  auto response = rig.run(read_response(pair.first));
  ASSERT_TRUE(response);
  auto* chain = std::get_if<gossip::BlockResponseChain>(&*response);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->requested_hash, "h80");
  ASSERT_EQ(chain->blocks.size(), 64u);
  EXPECT_EQ(chain->blocks.front().hash, "h17");
  EXPECT_EQ(cells.block_responses_sent_total.load(), sent + 1);
  EXPECT_EQ(cells.block_response_chain_blocks_total.load(), chained + 64);
  EXPECT_TRUE(log.has("📤 [BLOCK FETCH] Unicast BlockResponse for h80 (slot 80 to Peer)", Level::info));
}

TEST(BlockRequest, AFirstBlockIsASingleResponseAndAnUnknownOneGetsNoAnswer) {
  BlockRig rig(3);
  auto pair = make_memory_connection_pair(*SocketAddr::parse("10.0.0.1:1"), *SocketAddr::parse("10.0.0.2:2"));
  const auto chained = metrics::metric_cells().block_response_chain_blocks_total.load();
  test_support::CapturedLog log;
  rig.run(handle_block_request(rig.services, pair.second, "missing", "Peer"));
  EXPECT_TRUE(log.has("ℹ️ [BLOCK FETCH] No local block for requested hash missing (peer Peer)", Level::debug));
  rig.run(handle_block_request(rig.services, pair.second, "h0", "Peer"));
  auto response = rig.run(read_response(pair.first));
  ASSERT_TRUE(response);
  auto* single = std::get_if<gossip::BlockResponse>(&*response);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->block.hash, "h0");
  EXPECT_EQ(metrics::metric_cells().block_response_chain_blocks_total.load(), chained);
}

TEST(BlockResponseChain, RefusedAndStubBlocksAreSkippedAndTheRestStillTried) {
  BlockRig rig(4);
  // The intake refuses a block whose hash does not match its contents; it is skipped.
  rig.refusals["h1"] = "block.hash mismatch: computed abc";
  std::vector<blockchain::Block> blocks;
  for (const char* hash : {"h0", "h1", "h2", "h3"}) blocks.push_back(rig.blocks[hash]);
  blocks[2].is_snapshot_stub = true;
  test_support::CapturedLog log;
  rig.run(handle_block_response_chain(rig.services, blocks, "h3", "Peer"));
  EXPECT_EQ(rig.intake, (std::vector<std::pair<std::string, std::string>>{{"h0", "Peer"}, {"h1", "Peer"}, {"h3", "Peer"}}));
  EXPECT_TRUE(log.has("⚠️ [BLOCK FETCH] Failed to process chain block slot 1: block.hash mismatch: computed abc — skipping",
                      Level::warn));
  EXPECT_TRUE(log.has("⚠️ [BLOCK FETCH] Ignoring snapshot stub chain block slot 2 from Peer", Level::warn));
  EXPECT_TRUE(log.has("📥 [BLOCK FETCH] Chain sync complete for h3: 2 accepted, 2 skipped", Level::info));
  EXPECT_EQ(rig.cleared, std::vector<std::string>{"h3"});
}

TEST(BlockResponse, AnAcceptedParentRetriesTheOrphansThatWaitedForIt) {
  BlockRig rig(3);
  blockchain::Block orphan_a = rig.blocks["h1"];
  orphan_a.hash = "orphanA";
  orphan_a.previous_hash = "h2";
  blockchain::Block orphan_b = orphan_a;
  orphan_b.hash = "orphanB";
  blockchain::Block unrelated = orphan_a;
  unrelated.hash = "other";
  unrelated.previous_hash = "h0";
  rig.orphans = {orphan_a, unrelated, orphan_b};
  rig.refusals["orphanB"] = "still missing";
  test_support::CapturedLog log;
  rig.run(handle_block_response(rig.services, rig.blocks["h2"], "h2", "Peer"));
  EXPECT_EQ(rig.intake, (std::vector<std::pair<std::string, std::string>>{
                            {"h2", "Peer"}, {"orphanA", "orphan-retry"}, {"orphanB", "orphan-retry"}}));
  EXPECT_TRUE(log.has("🧱 [ORPHAN RETRY] Successfully reprocessed proposal after parent arrival", Level::info));
  EXPECT_TRUE(log.has("🧱 [ORPHAN RETRY] Proposal still invalid after parent fetch: still missing", Level::debug));
  EXPECT_EQ(rig.cleared, std::vector<std::string>{"h2"});
}

TEST(BlockResponse, AStubOrARefusedBlockRetriesNothingButClearsTheRequest) {
  for (bool stub : {true, false}) {
    SCOPED_TRACE(stub ? "stub" : "refused");
    BlockRig rig(3);
    blockchain::Block orphan = rig.blocks["h1"];
    orphan.previous_hash = "h2";
    rig.orphans = {orphan};
    blockchain::Block block = rig.blocks["h2"];
    block.is_snapshot_stub = stub;
    if (!stub) rig.refusals["h2"] = "bad";
    rig.run(handle_block_response(rig.services, block, "h2", "Peer"));
    EXPECT_EQ(rig.intake.size(), stub ? 0u : 1u);
    EXPECT_EQ(rig.cleared, std::vector<std::string>{"h2"});
  }
}

}  // namespace
}  // namespace velta::network
