#include "netparams/network.hpp"

#include <algorithm>

#include "util/hex.hpp"

namespace velta::netparams {

std::array<std::uint8_t, kClusterIdLen> cluster_identifier() {
  std::array<std::uint8_t, kClusterIdLen> id{};
  std::string_view text = built_in_network().cluster_id;
  std::copy_n(text.begin(), std::min(text.size(), id.size()), id.begin());
  return id;
}

std::string cluster_identifier_hex() { return util::hex_encode(cluster_identifier()); }

bool is_development_key(std::string_view pubkey_base58) {
  const auto& keys = built_in_network().development_keys;
  return std::find(keys.begin(), keys.end(), pubkey_base58) != keys.end();
}

std::string_view network_name_of_genesis(std::string_view genesis_hash) {
  for (const KnownNetwork& network : known_networks()) {
    if (network.genesis_hash == genesis_hash) return network.name;
  }
  return "an unknown network";
}

}  // namespace velta::netparams
