#include "genesis/validator_stake.hpp"

#include <gtest/gtest.h>

#include "genesis/genesis.hpp"

namespace velta::genesis {
namespace {

TEST(GenesisValidatorStake, ListedValidatorsHaveTheirManifestStake) {
  auto manifest = embedded_genesis_manifest();
  ASSERT_FALSE(manifest->validators.empty());
  for (const GenesisValidator& v : manifest->validators) EXPECT_EQ(genesis_validator_stake(v.pubkey), v.stake);
  EXPECT_EQ(genesis_validator_stake("NotAGenesisValidator"), std::nullopt);
  EXPECT_EQ(genesis_validator_stake(""), std::nullopt);
}

}  // namespace
}  // namespace velta::genesis
