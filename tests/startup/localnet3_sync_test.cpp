// Localnet3 validators probe each other as sync peers: each health report carries a fresh view
// of the others' tips, a slot range fetched from one validator is a parent-linked run of the
// blocks another holds, and the genesis check tells the localnet3 chain from another network's.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "blockchain/state/chain_state.hpp"
#include "runtime/testing.hpp"
#include "sync/peer_status.hpp"
#include "sync/quic_sync.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;

std::optional<nlohmann::json> sync_view(const Localnet3Cluster& cluster, int n) {
  auto health = cluster.get_json(n, "/api/health");
  if (!health || !health->contains("sync")) return std::nullopt;
  return (*health)["sync"];
}

TEST(Localnet3Sync, PeersProbeEachOtherAndServeLinkedBlocks) {
  Localnet3Cluster cluster;
  cluster.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster.start_all());
  auto first = cluster.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster.log_tails();

  for (int n = 1; n <= Localnet3Cluster::kNodes; ++n) {
    ASSERT_TRUE(cluster.wait_for(n, [&] {
      auto view = sync_view(cluster, n);
      return view && test_support::json_u64(*view, "cached_peer_slot") > 0 &&
             test_support::json_u64(*view, "cached_peer_block_height") > 0 &&
             test_support::json_u64(*view, "cached_sync_age_secs") <= 10;
    })) << cluster.log_tails();
  }

  // A finalized range that validator 2 holds, fetched from validator 1.
  ASSERT_TRUE(cluster.wait_for_finality_past(*first + 6, {1, 2})) << cluster.log_tails();
  const std::uint64_t top = std::min(cluster.finalized_slot(1).value_or(0), cluster.finalized_slot(2).value_or(0));
  const std::uint64_t from = top > 6 ? top - 6 : 1;
  const std::string peer = "127.0.0.1:" + std::to_string(cluster.http_port(1));
  boost::asio::io_context ctx{1};
  auto fetched = runtime::run_to_completion(ctx, sync::fetch_blocks_with_fallback(peer, from, top + 1));
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_FALSE(fetched->empty());
  for (std::size_t i = 0; i < fetched->size(); ++i) {
    const auto& block = (*fetched)[i];
    EXPECT_FALSE(block.signature.empty());
    if (i > 0) {
      EXPECT_EQ(block.previous_hash, (*fetched)[i - 1].hash) << block.slot;
    }
    if (block.slot >= from) {
      EXPECT_EQ(cluster.block_field(2, block.slot, "blockhash"), block.hash) << block.slot;
    }
  }

  // The genesis check: the localnet3 genesis block against the other validators, and this
  // binary's own network's genesis against them.
  auto genesis = runtime::run_to_completion(ctx, sync::fetch_blocks_with_fallback(peer, 0, 1));
  ASSERT_TRUE(genesis && !genesis->empty());
  auto localnet3 = std::make_shared<blockchain::ChainLock>();
  (*localnet3->try_write())->chain.push_back(genesis->front());
  auto other_network = std::make_shared<blockchain::ChainLock>();
  for (int n = 2; n <= Localnet3Cluster::kNodes; ++n) {
    const std::string address = "127.0.0.1:" + std::to_string(cluster.http_port(n));
    EXPECT_EQ(runtime::run_to_completion(ctx, sync::check_peer_genesis(address, localnet3)), std::optional<bool>(true));
    EXPECT_EQ(runtime::run_to_completion(ctx, sync::check_peer_genesis(address, other_network)),
              std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace velta::startup
