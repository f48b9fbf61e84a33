#include "genesis/validator_stake.hpp"

#include "genesis/genesis.hpp"

namespace velta::genesis {

std::optional<std::uint64_t> genesis_validator_stake(std::string_view validator_b58) {
  const auto manifest = embedded_genesis_manifest();
  for (const GenesisValidator& v : manifest->validators) {
    if (v.pubkey == validator_b58) return v.stake;
  }
  return std::nullopt;
}

}  // namespace velta::genesis
