// Linking a fetched branch to a local anchor.
#include "vornic/engine/fetched_branch.hpp"

#include <gtest/gtest.h>

namespace velta::vornic {
namespace {

std::string bh(char c) { return std::string(64, c); }

blockchain::Block branch_block(char hash, char previous, std::uint64_t index, std::uint64_t slot, bool body = true) {
  blockchain::Block b;
  b.hash = bh(hash);
  b.previous_hash = bh(previous);
  b.index = index;
  b.slot = slot;
  if (body) b.signature = "sig";
  return b;
}

std::vector<std::string> hashes(const std::vector<blockchain::Block>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.hash);
  return out;
}

TEST(FetchedBranch, LinkingTable) {
  const LocalAnchorIndex anchors{{bh('a'), {10, 77}}};
  struct Case {
    const char* name;
    std::vector<blockchain::Block> fetched;
    LocalAnchorIndex index;
    char target;
    std::uint64_t slot;
    std::vector<char> branch;  // empty: nothing found
  };
  const Case cases[] = {
      {"one-block branch", {branch_block('b', 'a', 11, 20)}, anchors, 'b', 20, {'b'}},
      {"three blocks in any order",
       {branch_block('d', 'c', 13, 25), branch_block('b', 'a', 11, 20), branch_block('c', 'b', 12, 22)}, anchors, 'd', 25,
       {'b', 'c', 'd'}},
      {"the target's slot differs", {branch_block('b', 'a', 11, 20)}, anchors, 'b', 21, {}},
      {"header-only target", {branch_block('b', 'a', 11, 20, false)}, anchors, 'b', 20, {}},
      {"a later full duplicate wins",
       {branch_block('b', 'a', 11, 20, false), branch_block('b', 'a', 11, 20)}, anchors, 'b', 20, {'b'}},
      {"anchor height does not continue: search goes on",
       {branch_block('c', 'b', 12, 22), branch_block('b', 'a', 11, 20)}, LocalAnchorIndex{{bh('a'), {10, 77}}, {bh('b'), {5, 1}}},
       'c', 22, {'b', 'c'}},
      {"index skip", {branch_block('c', 'b', 13, 22), branch_block('b', 'a', 11, 20)}, anchors, 'c', 22, {}},
      {"equal slot", {branch_block('c', 'b', 12, 20), branch_block('b', 'a', 11, 20)}, anchors, 'c', 20, {}},
      {"missing parent", {branch_block('c', 'b', 12, 22)}, anchors, 'c', 22, {}},
      {"cycle", {branch_block('c', 'd', 12, 22), branch_block('d', 'c', 11, 21)}, anchors, 'c', 22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto linked = link_fetched_branch(c.fetched, c.index, bh(c.target), c.slot);
    if (c.branch.empty()) {
      EXPECT_FALSE(linked);
      continue;
    }
    ASSERT_TRUE(linked);
    std::vector<std::string> expected;
    for (char h : c.branch) expected.push_back(bh(h));
    EXPECT_EQ(hashes(linked->branch), expected);
    EXPECT_EQ(linked->anchor_hash, bh('a'));
    EXPECT_EQ(linked->anchor_height, 10u);
    EXPECT_EQ(linked->anchor_value, 77u);
  }
}

}  // namespace
}  // namespace velta::vornic
