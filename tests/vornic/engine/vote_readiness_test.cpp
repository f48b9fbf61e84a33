// Vote readiness: the local body path, the execution proof and the one re-verification of a
// present but unproven body.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/vote_readiness.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

enum class BodyAt { nowhere, chain, proposals, stub_and_proposed };

struct ReadinessCase {
  const char* name;
  BodyAt body;
  std::optional<Status> verifier;  // none: no verifier registered
  bool ready;
  const char* line;  // expected, with its level; empty: no "[LIVE VOTE" line at all
  util::log::Level level;
  bool verified;  // the verifier ran (on the full body)
};

TEST(VoteReadiness, BodyPathProofAndReverification) {
  using L = util::log::Level;
  const std::vector<ReadinessCase> cases{
      {"no body anywhere", BodyAt::nowhere, Status{}, false,
       "[LIVE VOTE MATERIALIZATION] Refusing vote for slot 4 hash eeeeeeeeeeee until the exact body has passed "
       "deterministic execution and its parent-linked canonical path is local (body_path=false, execution_proof=false)",
       L::warn, false},
      {"on the chain already", BodyAt::chain, Status{}, true, "", L::info, false},
      {"executes and records", BodyAt::proposals, Status{}, true,
       "[LIVE VOTE REVERIFY] Proposal slot 4 hash eeeeeeeeeeee became vote-ready after its parent path materialized",
       L::debug, true},
      // The engine's copy is the candidate: a header-only one is pulled, never replaced by
      // another copy in PROPOSED_BLOCKS.
      {"header-only in proposals, full copy proposed", BodyAt::stub_and_proposed, Status{}, false,
       "[LIVE VOTE BODY] Slot 4 hash eeeeeeee is still header-only", L::debug, false},
      {"execution fails", BodyAt::proposals, Status{Err("parent state mismatch")}, false,
       "[LIVE VOTE REVERIFY] Proposal slot 4 hash eeeeeeeeeeee is still not deterministically executable: parent "
       "state mismatch",
       L::debug, true},
      {"no executor registered", BodyAt::proposals, std::nullopt, false, "(body_path=true, execution_proof=false)",
       L::warn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto engine = make_engine(open_engine_db(dir));
    vote_execution_proofs().clear();
    run(storage::PROPOSED_BLOCKS().write())->clear();
    auto chain = linear_chain(3);
    // Slot 4 on top of the tip; its parent_hash is empty, so previous_hash is its parent.
    blockchain::Block block = body_block(4, 4, hx('e'), hx('3'));
    std::string hash = block.hash;
    std::uint64_t slot = 4;
    if (c.body == BodyAt::chain) {
      hash = hx('3');
      slot = 3;
    } else if (c.body == BodyAt::proposals) {
      (*run(engine->proposals.write()))[4] = block;
    } else if (c.body == BodyAt::stub_and_proposed) {
      blockchain::Block stub = block;
      stub.signature.clear();
      (*run(engine->proposals.write()))[4] = stub;
      (*run(storage::PROPOSED_BLOCKS().write()))[4] = {stub, block};
    }
    reset_global_chain(chain);
    std::optional<blockchain::Block> seen;
    OwnVoteServices services;
    if (c.verifier) {
      services.verify_block = [&seen, outcome = *c.verifier](blockchain::Block b) -> runtime::Task<Status> {
        seen = b;
        co_return outcome;
      };
    }
    ScopedOwnVoteServices installed(services);
    test_support::CapturedLog log;

    EXPECT_EQ(run(reverify_live_vote(*engine, hash, slot)), c.ready);
    if (std::string_view(c.line).empty()) {
      EXPECT_FALSE(log.contains("[LIVE VOTE"));
    } else {
      EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
    }
    ASSERT_EQ(seen.has_value(), c.verified);
    if (seen) {
      EXPECT_EQ(seen->signature, "sig") << "the full body is verified, never the stub";
    }
    const auto proof = vote_execution_proofs().lookup(hx('e'));
    if (c.ready && c.verified) {
      ASSERT_TRUE(proof);
      EXPECT_EQ(*proof, (VerifiedBlock{4, hx('3')}));
    } else {
      EXPECT_FALSE(proof);
    }
  }
  run(storage::PROPOSED_BLOCKS().write())->clear();
  vote_execution_proofs().clear();
}

// ---- The live body pull ----

std::string live_hash(std::uint64_t n) { return fmt::format("{:064x}", n); }

// A full proposal at `slot` linked to `parent` through both parent fields.
blockchain::Block live_block(std::uint64_t slot, const std::string& hash, const std::string& parent) {
  auto b = body_block(slot, slot, hash, parent);
  b.parent_hash = parent;
  return b;
}

// `count` linked proposals at slots 10.. whose oldest links to the chain tip hx('3').
std::vector<blockchain::Block> live_run(std::size_t count) {
  std::vector<blockchain::Block> out;
  std::string parent = hx('3');
  for (std::uint64_t slot = 10; slot < 10 + count; ++slot) {
    out.push_back(live_block(slot, live_hash(slot), parent));
    parent = out.back().hash;
  }
  return out;
}

enum class LiveLock { none, proposals, proposed_blocks };

struct LiveCase {
  const char* name;
  std::function<void(VornicBft&, std::vector<blockchain::Block>& proposed, sync::sync_test::FakeBlockPeer&)> setup;
  std::string hash;
  std::uint64_t slot;
  LiveLock held = LiveLock::none;
  std::optional<std::string> peers_env;  // "{peer}" stands for the fake peer
  std::optional<std::string> switch_env;
  bool ready = false;
  std::vector<std::pair<std::string, util::log::Level>> lines;
  std::size_t requests = 0;
};

// One live body pull on a paused test clock; socket work runs between clock steps.
struct LiveRig {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  LiveRig() { runtime::use_test_clock(ctx, clock); }
  std::optional<bool> run_pull(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
    std::optional<bool> out;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> { out = co_await pull_live_vote_body(engine, hash, slot); });
    ctx.poll();
    for (int i = 0; i < 400 && !out; ++i) {
      ctx.run_for(std::chrono::milliseconds(1));
      if (!out) runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(10)));
    }
    return out;
  }
};

TEST(LiveBodyPull, TableOfFixtures) {
  using L = util::log::Level;
  const std::string refusal = "full proposal body is local but no full parent-linked proposal path reaches";
  const std::vector<LiveCase> cases{
      {"empty hash, no lock taken", {}, "", 4, LiveLock::proposals, "{peer}", {}, false, {}, 0},
      {"canonical shortcut before proposal memory", {}, hx('3'), 3, LiveLock::proposals, "{peer}", {}, true, {}, 0},
      {"zero parent",
       [](VornicBft& e, auto&, auto&) { (*run(e.proposals.write()))[4] = live_block(4, hx('e'), hx('0')); },
       hx('e'), 4, LiveLock::none, "{peer}", {}, true, {}, 0},
      {"A to B to C connecting",
       [](VornicBft& e, auto&, auto&) {
         auto p = run(e.proposals.write());
         (*p)[6] = live_block(6, hx('a'), hx('b'));
         (*p)[5] = live_block(5, hx('b'), hx('c'));
         (*p)[4] = live_block(4, hx('c'), hx('3'));
       },
       hx('a'), 6, LiveLock::none, "{peer}", {}, true, {}, 0},
      {"a cycle refuses",
       [](VornicBft& e, auto&, auto&) {
         auto p = run(e.proposals.write());
         (*p)[6] = live_block(6, hx('a'), hx('b'));
         (*p)[5] = live_block(5, hx('b'), hx('a'));
       },
       hx('a'), 6, LiveLock::none, {}, {}, false, {{refusal, L::warn}}, 0},
      {"300 local proposals connect",
       [](VornicBft& e, auto&, auto&) {
         auto p = run(e.proposals.write());
         for (auto& b : live_run(300)) (*p)[b.slot] = b;
       },
       live_hash(309), 309, LiveLock::none, "{peer}", {}, true, {}, 0},
      {"600 local proposals go to the pull, a partial import",
       [](VornicBft& e, auto&, auto&) {
         auto p = run(e.proposals.write());
         for (auto& b : live_run(600)) (*p)[b.slot] = b;
       },
       live_hash(609), 609, LiveLock::none, "{peer}", {}, false,
       {{"[LIVE VOTE BODY] Imported 1 proposal-chain block(s) for slot 609 hash 000000000000 but parent path still did "
         "not connect to canonical",
         L::warn},
        {refusal, L::warn}},
       1},
      {"a body only in a busy PROPOSED_BLOCKS",
       [](VornicBft&, auto& proposed, auto&) { proposed.push_back(live_block(4, hx('e'), hx('3'))); },
       hx('e'), 4, LiveLock::proposed_blocks, {}, {},  false,
       {{"[LIVE VOTE BODY] PROPOSED_BLOCKS lock timed out for slot 4 hash eeeeeeee", L::debug},
        {"[LIVE VOTE BODY] Slot 4 hash eeeeeeee is not in local proposal memory yet", L::debug}},
       0},
      {"a body in PROPOSED_BLOCKS",
       [](VornicBft&, auto& proposed, auto&) { proposed.push_back(live_block(4, hx('e'), hx('3'))); },
       hx('e'), 4, LiveLock::none, {}, {}, true, {}, 0},
      {"missing body pulled from the peer",
       [](VornicBft&, auto&, auto& peer) { peer.hold({live_block(4, hx('e'), hx('3'))}); },
       hx('e'), 4, LiveLock::none, "{peer}", "True", true,
       {{"[LIVE VOTE BODY] Pulled missing certificate target slot 4 hash eeeeeeeeeeee (imported=1): now vote-ready",
         L::info}},
       1},
      {"header-only body upgraded",
       [](VornicBft& e, auto&, auto& peer) {
         auto header = live_block(4, hx('e'), hx('3'));
         header.signature.clear();
         (*run(e.proposals.write()))[4] = header;
         peer.hold({live_block(4, hx('e'), hx('3'))});
       },
       hx('e'), 4, LiveLock::none, "{peer}", "yes", true,
       {{"[LIVE VOTE BODY] Upgraded certificate target slot 4 hash eeeeeeeeeeee from header to full body (imported=1)",
         L::info}},
       1},
      {"switch TRUE stops the pull",
       [](VornicBft&, auto&, auto& peer) { peer.hold({live_block(4, hx('e'), hx('3'))}); },
       hx('e'), 4, LiveLock::none, "{peer}", "TRUE", false,
       {{"[LIVE VOTE BODY] Slot 4 hash eeeeeeee is not in local proposal memory yet", L::debug}}, 0},
      {"switch 1 stops the pull",
       [](VornicBft&, auto&, auto& peer) { peer.hold({live_block(4, hx('e'), hx('3'))}); },
       hx('e'), 4, LiveLock::none, "{peer}", "1", false, {}, 0},
      {"no peers: the miss without a request", {}, hx('e'), 4, LiveLock::none, {}, {}, false,
       {{"[LIVE VOTE BODY] Slot 4 hash eeeeeeee is not in local proposal memory yet", L::debug}}, 0},
      {"no peers: the refusal without a request",
       [](VornicBft& e, auto&, auto&) { (*run(e.proposals.write()))[4] = live_block(4, hx('e'), hx('9')); },
       hx('e'), 4, LiveLock::none, {}, {}, false, {{refusal, L::warn}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    sync::sync_test::FakeBlockPeer peer(rig.ctx);
    auto engine = make_engine(nullptr);
    reset_global_chain(linear_chain(3));
    run(storage::PROPOSED_BLOCKS().write())->clear();
    std::vector<blockchain::Block> proposed;
    if (c.setup) c.setup(*engine, proposed, peer);
    if (!proposed.empty()) (*run(storage::PROPOSED_BLOCKS().write()))[4] = proposed;
    std::optional<std::string> peers_value;
    if (c.peers_env) peers_value = peer.address();
    test_support::ScopedEnv env{{"VELTA_SYNC_HTTP_EXTRA_PEERS", peers_value},
                                {"VELTA_DISABLE_IMMEDIATE_HTTP_BODY_FETCH", c.switch_env}};
    test_support::CapturedLog log;
    std::optional<bool> ready;
    if (c.held == LiveLock::proposals) {
      auto held = engine->proposals.try_write();
      ready = rig.run_pull(*engine, c.hash, c.slot);
    } else if (c.held == LiveLock::proposed_blocks) {
      auto held = storage::PROPOSED_BLOCKS().try_write();
      ready = rig.run_pull(*engine, c.hash, c.slot);
    } else {
      ready = rig.run_pull(*engine, c.hash, c.slot);
    }
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, c.ready);
    for (const auto& [line, level] : c.lines) EXPECT_TRUE(log.has(line, level)) << line;
    EXPECT_EQ(peer.targets.size(), c.requests);
  }
  run(storage::PROPOSED_BLOCKS().write())->clear();
}

}  // namespace
}  // namespace velta::vornic
