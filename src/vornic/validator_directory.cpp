#include "vornic/validator_directory.hpp"

#include <cstring>

#include <fmt/format.h>

#include "codec/ed25519_fields.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/genesis.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"

namespace velta::vornic {

std::optional<std::uint64_t> genesis_stake(std::string_view pubkey_base58) {
  const auto manifest = genesis::embedded_genesis_manifest();
  for (const genesis::GenesisValidator& v : manifest->validators) {
    if (v.pubkey == pubkey_base58) return v.stake;
  }
  return std::nullopt;
}

bool is_genesis_validator(std::string_view pubkey_base58) { return genesis_stake(pubkey_base58).has_value(); }

std::vector<std::string> genesis_validator_ids() {
  const auto manifest = genesis::embedded_genesis_manifest();
  std::vector<std::string> ids;
  ids.reserve(manifest->validators.size());
  for (const genesis::GenesisValidator& v : manifest->validators) ids.push_back(v.pubkey);
  return ids;
}

Result<std::array<std::uint8_t, 32>> parse_validator_pubkey(std::string_view text) {
  auto bytes = util::base58_decode(text);
  if (!bytes) return Err(fmt::format("invalid validator pubkey base58: {}", bytes.error()));
  if (bytes->size() != 32) return Err(fmt::format("validator pubkey must be 32 bytes, got {}", bytes->size()));
  if (!crypto::ed25519_is_valid_point(*bytes)) {
    return Err(fmt::format("invalid validator pubkey bytes: {}", codec::kEd25519PointError));
  }
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

bool voting_disabled() {
  for (const char* name : {"VELTA_NO_VOTING", "VELTA_DISABLE_VOTING", "VELTA_RPC_OBSERVER"}) {
    if (util::env_flag_set(name)) return true;
  }
  auto self_stake = util::env_text("VALIDATOR_SELF_STAKE");
  if (!self_stake) return false;
  auto value = util::parse_unsigned_u64(*self_stake);
  return value && *value == 0;
}

}  // namespace velta::vornic
