#include "vornic/validator_directory.hpp"

#include "netparams/network.hpp"
#include "util/env.hpp"

namespace velta::vornic {

std::optional<std::uint64_t> genesis_validator_stake(std::string_view pubkey_base58) {
  for (const auto& entry : netparams::built_in_network().stake_table) {
    if (entry.pubkey == pubkey_base58) return entry.stake;
  }
  return std::nullopt;
}

bool voting_disabled_by_operator() {
  for (const char* name : {"VELTA_NO_VOTING", "VELTA_DISABLE_VOTING", "VELTA_RPC_OBSERVER"}) {
    if (util::env_flag_set(name)) return true;
  }
  auto self_stake = util::env_text("VALIDATOR_SELF_STAKE");
  if (!self_stake) return false;
  auto value = util::parse_unsigned_u64(*self_stake);
  return value && *value == 0;
}

}  // namespace velta::vornic
