#include "netparams/network.hpp"

#include <algorithm>
#include <atomic>

#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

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

std::uint64_t evm_chain_id() {
  static std::atomic<bool> warned{false};
  const std::uint64_t chain_id = built_in_network().evm_chain_id;
  auto text = util::env_text("VELTA_EVM_CHAIN_ID");
  if (text && util::parse_unsigned_u64(*text) != chain_id && !warned.exchange(true)) {
    VLOG_WARN("velta_netparams", "[EVM] Ignoring VELTA_EVM_CHAIN_ID={}; the network's EVM chain id is {}", *text,
              chain_id);
  }
  return chain_id;
}

std::string_view network_name_of_genesis(std::string_view genesis_hash) {
  for (const KnownNetwork& network : known_networks()) {
    if (network.genesis_hash == genesis_hash) return network.name;
  }
  return "an unknown network";
}

}  // namespace velta::netparams
