// The YES-vote ancestry guard: one table over its refusals and permissions, and the two lock
// time-outs on a test clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "storage/proposed_blocks.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/vote_ancestry.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;

blockchain::Block header_only(std::uint64_t slot, const std::string& hash, const std::string& previous) {
  blockchain::Block b = body_block(slot, slot, hash, previous);
  b.signature.clear();
  return b;
}

struct AncestryWorld {
  std::unique_ptr<VornicBft> engine = make_engine(nullptr);

  AncestryWorld(std::uint64_t finalized, std::optional<std::string> finalized_hash,
                std::deque<blockchain::Block> chain = {}) {
    reset_global_chain(std::move(chain));
    run(engine->finalized_slot.write()).operator*() = finalized;
    if (finalized_hash) (*run(engine->finalized_hash_by_slot.write()))[finalized] = *finalized_hash;
    run(storage::PROPOSED_BLOCKS().write())->clear();
  }
  ~AncestryWorld() { run(storage::PROPOSED_BLOCKS().write())->clear(); }
};

TEST(VoteAncestry, DecidesFromLocalBlocks) {
  // Finality at slot 10 on block "a…"; the chain runs a(10) <- b(11) <- c(12).
  const std::string fh = hx('a');
  auto chain_of = [&](std::deque<blockchain::Block> extra) {
    std::deque<blockchain::Block> chain{body_block(10, 10, fh, hx('9')), body_block(11, 11, hx('b'), fh),
                                        body_block(12, 12, hx('c'), hx('b'))};
    for (auto& b : extra) chain.push_back(std::move(b));
    return chain;
  };
  struct Case {
    const char* name;
    std::uint64_t finalized;
    bool recorded;
    std::deque<blockchain::Block> chain;
    std::vector<blockchain::Block> proposals;  // engine proposals, keyed by slot
    std::vector<blockchain::Block> proposed;   // PROPOSED_BLOCKS
    char hash;
    char parent;  // '0' for all zero
    std::uint64_t slot;
    bool allowed;
    std::string line;  // expected log text ("" for none)
  };
  const std::string cannot = "[VOTE ANCESTRY] Cannot prove slot";
  std::vector<Case> cases{
      {"nothing final yet", 0, false, {}, {}, {}, 'x', '0', 1, true, ""},
      {"no hash recorded for the finalized slot", 10, false, chain_of({}), {}, {}, 'x', '0', 11, true, ""},
      {"at finality", 10, true, chain_of({}), {}, {}, 'b', 'a', 10,
       false, "[VOTE ANCESTRY] Refusing YES vote for slot 10 at/below local finality 10"},
      {"below finality", 10, true, chain_of({}), {}, {}, 'b', 'a', 3,
       false, "[VOTE ANCESTRY] Refusing YES vote for slot 3 at/below local finality 10"},
      {"child of the finalized block on the chain", 10, true, chain_of({}), {}, {}, 'b', '0', 11, true, ""},
      {"grandchild on the chain", 10, true, chain_of({}), {}, {}, 'c', '0', 12, true, ""},
      {"unknown block whose parent is finalized", 10, true, chain_of({}), {}, {}, 'x', 'a', 11, true, ""},
      {"unknown block on a known parent", 10, true, chain_of({}), {}, {}, 'x', 'c', 13, true, ""},
      {"unknown block with a zero parent", 10, true, chain_of({}), {}, {}, 'x', '0', 11, false,
       "[VOTE ANCESTRY] Cannot prove slot 11 descends from finalized 10 (aaaaaaaa…): ancestor 00000000… unknown "
       "locally — abstaining"},
      {"ancestry reaches another block at the finalized slot", 10, true,
       chain_of({body_block(13, 10, hx('d'), hx('9')), body_block(14, 11, hx('e'), hx('d'))}), {}, {}, 'e', '0', 11,
       false,
       "[VOTE ANCESTRY] Refusing YES vote for slot 11: its ancestry reaches dddddddd@10 which CONFLICTS with local "
       "finalized aaaaaaaa@10 — abstaining"},
      {"ancestry jumps below the finalized slot", 10, true, chain_of({body_block(13, 7, hx('7'), hx('6'))}), {}, {},
       'x', '7', 11, false, "which CONFLICTS with local finalized aaaaaaaa@10"},
      {"engine proposal with a body bridges the gap", 10, true, chain_of({}),
       {body_block(13, 13, hx('d'), hx('c'))}, {}, 'e', 'd', 14, true, ""},
      {"header-only proposal is not an ancestor", 10, true, chain_of({}), {header_only(13, hx('d'), hx('c'))}, {},
       'e', 'd', 14, false, cannot},
      {"snapshot-stub proposal is not an ancestor", 10, true, chain_of({}),
       {body_block(13, 13, hx('d'), hx('c'), true)}, {}, 'e', 'd', 14, false, cannot},
      {"proposed block with a body bridges the gap", 10, true, chain_of({}), {},
       {body_block(13, 13, hx('d'), hx('c'))}, 'e', 'd', 14, true, ""},
      {"header-only proposed block is not an ancestor", 10, true, chain_of({}), {},
       {header_only(13, hx('d'), hx('c'))}, 'e', 'd', 14, false, cannot},
      {"header-only block on the chain is an ancestor", 10, true, chain_of({header_only(13, hx('d'), hx('c'))}), {}, {},
       'e', 'd', 14, true, ""},
      {"snapshot stub on the chain is not an ancestor", 10, true,
       chain_of({body_block(13, 13, hx('d'), hx('c'), true)}), {}, {}, 'e', 'd', 14, false, cannot},
      {"chain wins over a proposal of the same hash", 10, true, chain_of({body_block(13, 13, hx('d'), hx('c'))}),
       {body_block(13, 13, hx('d'), hx('9'))}, {}, 'd', '0', 13, true, ""},
      {"proposal wins over a proposed block of the same hash", 10, true, chain_of({}),
       {body_block(13, 13, hx('d'), hx('c'))}, {body_block(13, 13, hx('d'), hx('f'))}, 'd', '0', 13, true, ""},
      {"empty previous hash above finality", 10, true, chain_of({body_block(13, 13, hx('d'), "")}), {}, {}, 'd', '0',
       13, false, ""},
      {"a cycle above finality ends at the step limit", 10, true,
       chain_of({body_block(13, 13, hx('d'), hx('e')), body_block(14, 14, hx('e'), hx('d'))}), {}, {}, 'd', '0', 13,
       false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AncestryWorld w(c.finalized, c.recorded ? std::optional<std::string>(fh) : std::nullopt, std::move(c.chain));
    for (const auto& p : c.proposals) (*run(w.engine->proposals.write()))[p.slot] = p;
    for (const auto& p : c.proposed) (*run(storage::PROPOSED_BLOCKS().write()))[p.slot].push_back(p);
    test_support::CapturedLog log;
    const Hash32 parent = c.parent == '0' ? Hash32{} : h32(c.parent);
    EXPECT_EQ(run(check_vote_ancestry(*w.engine, h32(c.hash), parent, c.slot)), c.allowed);
    if (c.line.empty()) {
      EXPECT_EQ(log.count("[VOTE ANCESTRY]"), 0u);
    } else {
      EXPECT_TRUE(log.has(c.line, util::log::Level::warn)) << c.line;
    }
  }
}

// Runs the check on a private context with a paused test clock, moving the clock until it ends.
bool ancestry_on_test_clock(VornicBft& engine, Hash32 hash, Hash32 parent, std::uint64_t slot) {
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  std::optional<bool> out;
  runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
    auto check = check_vote_ancestry(engine, hash, parent, slot);
    out = co_await std::move(check);
  });
  ctx.poll();
  for (int i = 0; i < 20 && !out; ++i) {
    runtime::run_to_completion(ctx, clock->advance(50ms));
    ctx.poll();
  }
  return out.value();
}

TEST(VoteAncestry, ABusyChainAbstainsAndABusyProposedMapOnlyNarrowsTheSources) {
  const std::string fh = hx('a');
  AncestryWorld w(10, fh, {body_block(10, 10, fh, hx('9'))});
  (*run(storage::PROPOSED_BLOCKS().write()))[11].push_back(body_block(11, 11, hx('b'), fh));
  {
    test_support::CapturedLog log;
    auto busy = storage::PROPOSED_BLOCKS().try_write();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(ancestry_on_test_clock(*w.engine, h32('c'), h32('b'), 12));
    EXPECT_TRUE(log.has("[VOTE ANCESTRY] PROPOSED_BLOCKS lock timed out while checking slot 12; using canonical chain only",
                        util::log::Level::debug));
    EXPECT_TRUE(log.contains("[VOTE ANCESTRY] Cannot prove slot 12"));
  }
  EXPECT_TRUE(ancestry_on_test_clock(*w.engine, h32('c'), h32('b'), 12));  // free again: the proposed block counts
  {
    test_support::CapturedLog log;
    auto writer = blockchain::global_blockchain_state()->try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(ancestry_on_test_clock(*w.engine, h32('c'), h32('b'), 12));
    EXPECT_TRUE(log.has("[VOTE ANCESTRY] Chain lock timeout while verifying slot 12 — abstaining", util::log::Level::warn));
  }
}

}  // namespace
}  // namespace velta::vornic
