#include <gtest/gtest.h>

#include <vector>

#include "runtime/testing.hpp"
#include "startup/consensus_clock.hpp"

namespace velta::startup {
namespace {

std::shared_ptr<blockchain::ChainLock> chain_at(std::uint64_t current_slot, std::vector<std::uint64_t> block_slots) {
  blockchain::Blockchain chain;
  chain.current_slot = current_slot;
  for (std::uint64_t slot : block_slots) {
    blockchain::Block block;
    block.slot = slot;
    chain.chain.push_back(block);
  }
  return std::make_shared<blockchain::ChainLock>(std::move(chain));
}

TEST(ConsensusClockSeeding, TipIsTheHighestOfTheThreeSlots) {
  EXPECT_EQ(runtime::run_to_completion(local_ledger_tip(chain_at(900, {10, 950}), 1000)), 1000u);
  EXPECT_EQ(runtime::run_to_completion(local_ledger_tip(chain_at(900, {10, 950}), 0)), 950u);
  EXPECT_EQ(runtime::run_to_completion(local_ledger_tip(chain_at(900, {}), 0)), 900u);
  EXPECT_EQ(runtime::run_to_completion(local_ledger_tip(chain_at(0, {0}), 0)), 0u);
}

TEST(ConsensusClockSeeding, OnlyAnAcceptedSeedMovesTheChainSlot) {
  struct Case {
    const char* name;
    std::uint64_t tip;
    bool accepts;
    std::vector<std::uint64_t> offered;
    std::uint64_t chain_slot;
  };
  const Case cases[] = {
      {"accepted", 1000, true, {1000}, 1005},
      {"declined", 1000, false, {1000}, 900},
      {"fresh chain", 0, true, {}, 900},
  };
  for (const auto& c : cases) {
    auto chain = chain_at(900, {950});
    std::vector<std::uint64_t> offered;
    ClockSeeding seeding{[&](std::uint64_t tip, std::string_view source) {
                           EXPECT_EQ(source, "startup-ledger-tip");
                           offered.push_back(tip);
                           return c.accepts;
                         },
                         [] { return std::uint64_t{1005}; }};
    const bool moved = runtime::run_to_completion(seed_clock_from_ledger_tip(chain, c.tip, seeding));
    EXPECT_EQ(moved, c.accepts && c.tip > 0) << c.name;
    EXPECT_EQ(offered, c.offered) << c.name;
    EXPECT_EQ(chain->try_read().value()->current_slot, c.chain_slot) << c.name;
  }
}

}  // namespace
}  // namespace velta::startup
