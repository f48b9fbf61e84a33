// The tower asks the consensus manager's fork choice before a vote may break a lock.
#include <gtest/gtest.h>

#include "consensus/vote_actor.hpp"
#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "testing/scoped_env.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

TEST(TowerMigration, OnlyTheExpiringLockoutSwitchAndForkChoiceLetAVoteMove) {
  consensus::ConsensusRegistry registry;
  consensus::ConsensusManager manager({}, hx('0'), 1);
  std::string parent = hx('0');
  for (char d : std::string("123456")) {
    ASSERT_TRUE(manager.consensus_add_block(hx(d), parent, static_cast<std::uint64_t>(d - '0')));
    parent = hx(d);
  }
  registry.set_global_consensus_manager(consensus::make_manager_handle(std::move(manager)));
  if (!node::node_identity().has_node_keypair()) node::init_global_node_keypair(crypto::ed25519_generate());
  const auto authorize = fork_choice_migration_authorizer(registry);

  VornicTower tower;
  ASSERT_TRUE(tower.tower_check_vote(3, h32('3'), h32('2'), authorize));
  {
    test_support::ScopedEnv off("VELTA_EXPIRING_LOCKOUT", std::nullopt);
    auto refused = tower.tower_check_vote(5, h32('5'), h32('4'), authorize);
    ASSERT_FALSE(refused);
    EXPECT_EQ(tower.votes.size(), 1u);
  }
  test_support::ScopedEnv on("VELTA_EXPIRING_LOCKOUT", "1");
  auto moved = tower.tower_check_vote(5, h32('5'), h32('4'), authorize);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1u);
  ASSERT_EQ(tower.votes.size(), 1u);
  EXPECT_EQ(tower.votes.back().slot, 5u);
  EXPECT_EQ(tower.counters.lockout_migrations, 1u);
}

}  // namespace
}  // namespace velta::vornic
