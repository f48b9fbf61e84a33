// Reading the persisted tower back by its chain-side name.
#include <gtest/gtest.h>

#include "blockchain/tower_state.hpp"

namespace velta::blockchain {
namespace {

TEST(TowerState, DecodesTheSmallestRecordAndRefusesBadBytes) {
  Bytes smallest(110, 0);
  auto decoded = decode_tower_disk_state(smallest);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, vornic::VornicVornicTowerDiskState{});
  EXPECT_FALSE(decode_tower_disk_state(ByteView(smallest).first(109)));
  Bytes bad_tag = smallest;
  bad_tag[56] = 2;  // the optional heaviest-fork tag
  EXPECT_EQ(decode_tower_disk_state(bad_tag).error().message, "tag for enum is not valid, found 2");
}

}  // namespace
}  // namespace velta::blockchain
