#include "blockchain/state/same_slot.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velta::blockchain {
namespace {

using Kind = SameSlotVerdict::Kind;

Block slot_block(std::string hash, std::uint64_t slot, std::string validator) {
  Block b = test::body_block(1, slot, std::move(hash), std::string(64, '0'));
  b.validator = std::move(validator);
  return b;
}

TEST(SameSlotVerdict, Table) {
  Blockchain chain;
  chain.chain.push_back(slot_block("m", 7, "existing-validator"));
  chain.slot_positions[7] = 0;
  struct Case {
    const char* name;
    std::string existing_validator;
    Block incoming;
    std::optional<std::string> leader;
    Kind expected;
  };
  const Case cases[] = {
      {"slot 0", "x", slot_block("a", 0, "x"), std::nullopt, Kind::NoConflict},
      {"empty slot", "x", slot_block("a", 8, "x"), std::nullopt, Kind::NoConflict},
      {"same block", "x", slot_block("m", 7, "x"), std::nullopt, Kind::SameBlock},
      {"leader's incoming wins with a larger hash", "x", slot_block("z", 7, "L"), "L", Kind::PreferIncoming},
      {"leader's existing stays against a smaller hash", "L", slot_block("a", 7, "x"), "L", Kind::KeepExisting},
      {"both leaders: smaller hash wins", "L", slot_block("a", 7, "L"), "L", Kind::PreferIncoming},
      {"both leaders: larger hash loses", "L", slot_block("z", 7, "L"), "L", Kind::KeepExisting},
      {"lock busy: hash decides", "L", slot_block("a", 7, "x"), std::nullopt, Kind::PreferIncoming},
      {"the existing hash is a proper prefix", "x", slot_block("mz", 7, "x"), std::nullopt, Kind::KeepExisting},
  };
  for (const auto& c : cases) {
    chain.chain[0].validator = c.existing_validator;
    const SameSlotVerdict v = same_slot_verdict(chain, c.incoming, c.leader);
    EXPECT_EQ(v.kind, c.expected) << c.name;
    if (v.kind == Kind::KeepExisting || v.kind == Kind::PreferIncoming) {
      EXPECT_EQ(v.existing_hash, "m") << c.name;
      EXPECT_EQ(v.expected_leader, c.leader) << c.name;
    }
  }
  // Without a published schedule no block is the leader's.
  EXPECT_EQ(classify_same_slot(chain, slot_block("a", 7, "x")).kind, Kind::PreferIncoming);
}

TEST(ChainHasBlockBody, BodyRule) {
  Blockchain chain;
  Block hollow = test::header_only(slot_block("h", 3, "v"));
  hollow.tx_root = std::string(64, '0');
  chain.chain.push_back(hollow);
  EXPECT_FALSE(chain_has_block_body(chain, "h"));
  chain.chain[0].signature = "sig";
  EXPECT_TRUE(chain_has_block_body(chain, "h"));
  Block stub = slot_block("s", 4, "v");
  stub.transactions.resize(1);
  stub.is_snapshot_stub = true;
  chain.chain.push_back(stub);
  EXPECT_FALSE(chain_has_materialized_block(chain, "s"));
  EXPECT_FALSE(chain_has_block_body(chain, "absent"));
}

TEST(EpochsCrossed, Boundaries) {
  EXPECT_EQ(epochs_crossed(172'799, 172'800), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(epochs_crossed(172'800, 345'599), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(epochs_crossed(5, 3 * 172'800), (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace velta::blockchain
