// Vote readiness: the local body path, the execution proof and the one re-verification of a
// present but unproven body.
#include <gtest/gtest.h>

#include <optional>

#include "storage/proposed_blocks.hpp"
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
      {"header-only stub, full copy proposed", BodyAt::stub_and_proposed, Status{}, true,
       "[LIVE VOTE REVERIFY] Proposal slot 4 hash eeeeeeeeeeee became vote-ready", L::debug, true},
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

}  // namespace
}  // namespace velta::vornic
