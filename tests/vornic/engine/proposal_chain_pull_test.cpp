// Pulling a proposal's missing ancestors from fake HTTP peers and importing them oldest first.
#include "vornic/engine/proposal_chain_pull.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "runtime/testing.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using sync::sync_test::FakeBlockPeer;
using util::log::Level;

std::string hn(std::uint64_t n) { return fmt::format("{:064x}", n); }

// Blocks at slots first..first+count-1 with hashes hn(slot), each linked to the one before; the
// first links to `parent`.
std::vector<blockchain::Block> pull_run(std::uint64_t first, std::size_t count, const std::string& parent) {
  std::vector<blockchain::Block> out;
  std::string previous = parent;
  for (std::uint64_t slot = first; slot < first + count; ++slot) {
    out.push_back(body_block(slot, slot, hn(slot), previous));
    previous = out.back().hash;
  }
  return out;
}

struct PullRig {
  boost::asio::io_context ctx{1};
  std::unique_ptr<VornicBft> engine = make_engine(nullptr);
  PullRig() {
    reset_global_chain(linear_chain(1));  // the tip: slot 1, hash hx('1')
    vote_execution_proofs().clear();
  }
  ProposalChainImport pull(blockchain::Block start, std::vector<std::string> peers, VornicBft* target) {
    return runtime::run_to_completion(ctx, import_proposal_chain(target, std::move(start), std::move(peers), LIVE_PULL_MAX_DEPTH));
  }
  std::size_t proposals() { return run(engine->proposals.read())->size(); }
};

TEST(ProposalChainPull, StartWithoutParentImportsAloneAndConnects) {
  PullRig rig;
  FakeBlockPeer peer(rig.ctx);
  auto start = body_block(5, 5, hn(5), "");
  start.parent_hash = hx('0');
  const auto got = rig.pull(start, {peer.address()}, rig.engine.get());
  EXPECT_EQ(got.imported, 1u);
  EXPECT_TRUE(got.connected);
  EXPECT_TRUE(peer.targets.empty());
  EXPECT_EQ(rig.proposals(), 1u);
  // No engine: the walk runs, nothing is imported.
  EXPECT_EQ(rig.pull(start, {peer.address()}, nullptr).imported, 0u);
  EXPECT_TRUE(rig.pull(start, {peer.address()}, nullptr).connected);
}

TEST(ProposalChainPull, AStubCopyIsPassedOverForTheNextPeersFullBody) {
  PullRig rig;
  FakeBlockPeer stubs(rig.ctx), full(rig.ctx);
  const auto parent = body_block(2, 2, hn(2), hx('1'));
  auto stub = parent;
  stub.is_snapshot_stub = true;
  auto header = parent;
  header.signature.clear();
  stubs.by_hash[parent.hash] = {header, stub};
  full.hold({parent});
  test_support::CapturedLog log;
  const auto got = rig.pull(body_block(3, 3, hn(3), parent.hash), {stubs.address(), full.address()}, rig.engine.get());
  EXPECT_EQ(got.imported, 2u);
  EXPECT_TRUE(got.connected);
  EXPECT_EQ(stubs.targets.size(), 1u);
  EXPECT_EQ(full.targets.size(), 1u);
  EXPECT_TRUE(run(rig.engine->proposals.read())->contains(2));
}

TEST(ProposalChainPull, AGapBeyondTheLimitPullsOneHundredTwentyEightAndImportsOldestFirst) {
  PullRig rig;
  FakeBlockPeer peer(rig.ctx);
  const auto ancestors = pull_run(2, 200, hx('1'));
  peer.hold(ancestors);
  test_support::CapturedLog log;
  const auto got = rig.pull(body_block(202, 202, hn(202), ancestors.back().hash), {peer.address()}, rig.engine.get());
  EXPECT_EQ(peer.count("/api/block_by_hash"), 128u);
  EXPECT_EQ(got.imported, 129u);
  EXPECT_FALSE(got.connected);
  std::vector<std::string> imports;
  for (const auto& m : log.messages()) {
    if (m.starts_with("[LIVE VOTE BODY] Imported HTTP proposal-chain block slot ")) imports.push_back(m);
  }
  ASSERT_EQ(imports.size(), 129u);
  EXPECT_TRUE(imports.front().starts_with("[LIVE VOTE BODY] Imported HTTP proposal-chain block slot 74 hash "));
  EXPECT_TRUE(imports.back().starts_with("[LIVE VOTE BODY] Imported HTTP proposal-chain block slot 202 hash "));
}

TEST(ProposalChainPull, MissingParentsCyclesAndEmptyPeerListsStopUnconnected) {
  struct Case {
    const char* name;
    bool cycle;
    bool peers;
  };
  for (const Case& c : {Case{"missing at the peer", false, true}, Case{"cycle", true, true}, Case{"no peers", false, false}}) {
    PullRig rig;
    FakeBlockPeer peer(rig.ctx);
    if (c.cycle) peer.hold({body_block(3, 3, hn(3), hn(4)), body_block(4, 4, hn(4), hn(3))});
    test_support::CapturedLog log;
    const auto got = rig.pull(body_block(5, 5, hn(5), hn(4)), c.peers ? std::vector{peer.address()} : std::vector<std::string>{},
                              rig.engine.get());
    EXPECT_FALSE(got.connected) << c.name;
    EXPECT_EQ(got.imported, c.cycle ? 3u : 1u) << c.name;
    EXPECT_EQ(log.contains("[LIVE VOTE BODY] Parent chain pull stopped at missing parent hash "), !c.cycle) << c.name;
    if (!c.peers) {
      EXPECT_TRUE(peer.targets.empty());
    }
  }
}

TEST(ProposalChainPull, VerificationRegistersOnlyBlocksThatPass) {
  for (const bool passes : {true, false}) {
    test_support::TempDir dir;
    PullRig rig;
    rig.engine = make_engine(open_engine_db(dir));
    OwnVoteServices services;
    services.verify_block = [passes](blockchain::Block) -> runtime::Task<Status> {
      if (passes) co_return Status{};
      co_return Err(std::string("state root mismatch"));
    };
    ScopedOwnVoteServices installed(services);
    test_support::CapturedLog log;
    const auto got = rig.pull(body_block(2, 2, hn(2), hx('1')), {}, rig.engine.get());
    EXPECT_EQ(got.imported, 1u) << passes;
    EXPECT_TRUE(got.connected) << passes;
    EXPECT_EQ(vote_execution_proofs().lookup(hn(2)).has_value(), passes);
    EXPECT_EQ(log.has("[LIVE VOTE BODY] HTTP body slot 2 hash 000000000000 failed deterministic verification and "
                      "remains non-votable: state root mismatch",
                      Level::warn),
              !passes);
  }
  vote_execution_proofs().clear();
}

TEST(ProposalChainPull, PeerListsSwitchesAndFetchClaims) {
  test_support::ScopedEnv peers("VELTA_SYNC_HTTP_EXTRA_PEERS", " a:1 ,, b:2 , ");
  EXPECT_EQ(sync_http_extra_peers(), (std::vector<std::string>{"a:1", "b:2"}));
  for (auto [value, disabled] : {std::pair<const char*, bool>{"1", true}, {"true", true}, {"TRUE", true},
                                 {"True", false}, {"yes", false}, {" 1", false}}) {
    test_support::ScopedEnv sw("VELTA_DISABLE_IMMEDIATE_HTTP_BODY_FETCH", value);
    EXPECT_EQ(immediate_http_body_fetch_disabled(), disabled) << value;
  }
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'900'000'000))};
  util::ScopedWallClock scoped{wall};
  EXPECT_TRUE(claim_body_fetch("claim-a"));
  EXPECT_FALSE(claim_body_fetch("claim-a"));
  EXPECT_TRUE(claim_body_fetch("claim-b"));
  wall.advance(std::chrono::milliseconds(4'999));
  EXPECT_FALSE(claim_body_fetch("claim-a"));
  wall.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(claim_body_fetch("claim-a"));
}

}  // namespace
}  // namespace velta::vornic
