#include <gtest/gtest.h>

#include "blockchain/block_predicates.hpp"

namespace velta::blockchain {
namespace {

TEST(NullHash, OnlyZeroCharacters) {
  const struct {
    std::string text;
    bool null;
  } cases[] = {{"", true}, {"0", true}, {std::string(64, '0'), true}, {"0a", false}, {std::string(63, '0') + "1", false},
               {" 0", false}};
  for (const auto& c : cases) EXPECT_EQ(is_null_hash(c.text), c.null) << c.text;
}

}  // namespace
}  // namespace velta::blockchain
