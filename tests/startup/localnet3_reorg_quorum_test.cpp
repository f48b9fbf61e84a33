// The reorg quorum proof and the common-ancestor search against three running localnet3
// validators: the proof stands on the finalized checkpoint two thirds of the stake report and
// serve, falls with two validators gone, and ignores a source that merely claims a validator's
// key; the ancestor search finds where a local copy of the chain leaves it.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "runtime/testing.hpp"
#include "sync/common_ancestor.hpp"
#include "sync/peer_probes.hpp"
#include "sync/reorg_quorum.hpp"
#include "sync/repair_fixture.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using test_support::Localnet3Cluster;
using namespace std::chrono_literals;

std::string localnet3_key(int n) {
  const auto path = std::filesystem::path(VELTA_SOURCE_DIR) / "config" / "networks" / "localnet3" /
                    ("validator" + std::to_string(n) + "_keypair.json");
  std::ifstream in(path);
  return nlohmann::json::parse(in).at("public_key").get<std::string>();
}

class Localnet3ReorgQuorum : public ::testing::Test {
 protected:
  Localnet3ReorgQuorum() {
    for (int n = 1; n <= 3; ++n) {
      keys_.push_back(localnet3_key(n));
      world_.stakes[keys_.back()] = kStake;
    }
    world_.own_id = "reorg-quorum-test-observer";
  }
  std::string address(int n) const { return "127.0.0.1:" + std::to_string(cluster_.http_port(n)); }
  std::vector<sync::SyncPeerCandidate> sources() const {
    std::vector<sync::SyncPeerCandidate> out;
    for (int n = 1; n <= 3; ++n) out.push_back({address(n), keys_[n - 1]});
    return out;
  }
  std::optional<sync::QuorumCheckpoint> prove(std::vector<sync::SyncPeerCandidate> candidates) {
    sync::ReorgQuorumInputs inputs{sync::sync_test::empty_config(), std::make_shared<blockchain::ChainLock>(),
                                   sync::StakeMap(world_.stakes.begin(), world_.stakes.end()), world_.sources()};
    return runtime::run_to_completion(ctx_, sync::prove_reorg_quorum(std::move(candidates), std::move(inputs), false));
  }
  // The checkpoint is at or below a slot the nodes report finalized, and every node in `nodes`
  // serves its hash at its slot.
  void expect_served(const sync::QuorumCheckpoint& proof, const std::vector<int>& nodes) {
    std::uint64_t finalized = 0;
    for (int n : nodes) finalized = std::max(finalized, cluster_.finalized_slot(n).value_or(0));
    EXPECT_LE(proof.slot, finalized);
    for (int n : nodes) {
      EXPECT_TRUE(cluster_.wait_for(n, [&] { return cluster_.block_field(n, proof.slot, "blockhash") == proof.hash; },
                                    120s))
          << "node " << n << " slot " << proof.slot;
    }
    EXPECT_GE(proof.stake, sync::two_thirds_threshold(3 * kStake));
    EXPECT_EQ(proof.total, 3 * kStake);
  }

  static constexpr std::uint64_t kStake = 100'000'000'000'000;
  Localnet3Cluster cluster_;
  boost::asio::io_context ctx_{1};
  sync::sync_test::RepairWorld world_;
  std::vector<std::string> keys_;
};

TEST_F(Localnet3ReorgQuorum, ProofStandsOnTwoThirdsAndTheAncestorSearchFindsTheFork) {
  cluster_.env = {"GOSSIP_WAIT_SECS=0"};
  ASSERT_TRUE(cluster_.start_all({"MIN_PEERS=0"}));
  auto first = cluster_.wait_for_first_finality();
  ASSERT_TRUE(first) << cluster_.log_tails();
  ASSERT_TRUE(cluster_.wait_for_finality_past(*first + 4, {1, 2, 3})) << cluster_.log_tails();

  auto all = prove(sources());
  ASSERT_TRUE(all) << cluster_.log_tails();
  expect_served(*all, {1, 2, 3});

  // The common ancestor with node 1 of a local copy of its first blocks (heights [0, kBlocks)),
  // then of that copy with its last block replaced by another block of the same slot.
  constexpr std::uint64_t kBlocks = 5;
  auto blocks = runtime::run_to_completion(ctx_, sync::fetch_blocks_by_height(address(1), 0, kBlocks));
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), kBlocks);
  auto chain = std::make_shared<blockchain::ChainLock>();
  (*chain->try_write())->chain.assign(blocks->begin(), blocks->end());
  auto same = runtime::run_to_completion(ctx_, sync::find_common_ancestor(address(1), chain, world_.sources()));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->ancestor_index, blocks->back().index);
  EXPECT_EQ(same->ancestor_hash, blocks->back().hash);

  blockchain::Block forked = blocks->back();
  forked.leader_pubkey = "test-signer-key";
  forked.signature = "test-signature";
  forked.hash = blockchain::compute_block_hash(forked);
  ASSERT_NE(forked.hash, blocks->back().hash);
  (*chain->try_write())->chain.back() = forked;
  auto below = runtime::run_to_completion(ctx_, sync::find_common_ancestor(address(1), chain, world_.sources()));
  ASSERT_TRUE(below) << below.error();
  EXPECT_EQ(below->ancestor_index, blocks->back().index - 1);

  // Node 1 with a source that names validator 2's key in its status reply without being tied
  // to it: one third, so no proof.
  sync::sync_test::FakeSyncPeer impostor(ctx_);
  auto info = cluster_.get_json(1, "/api/chain_info");
  ASSERT_TRUE(info);
  (*info)["node_id"] = keys_[1];
  for (const char* path : {"/health", "/slot", "/api/chain_info"}) impostor.on_json(path, info->dump());
  EXPECT_FALSE(prove({sources()[0], {impostor.address(), std::nullopt}}));
}

}  // namespace
}  // namespace velta::startup
