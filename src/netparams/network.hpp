#pragma once
// Constants of the network compiled into this program (config/networks/<name>/, chosen with
// the CMake cache variable VELTA_NETWORK): its genesis documents, its 32-byte cluster
// identifier and the canonical genesis hash those documents produce.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velta::netparams {

inline constexpr std::size_t kClusterIdLen = 32;

// One entry of the built-in stake table: a genesis validator's key and its stake.
struct StakeTableEntry {
  std::string_view pubkey;
  std::uint64_t stake;
};

struct NetworkConstants {
  std::string_view name;                    // "devnet"
  std::string_view cluster_id;              // 32 ASCII bytes
  std::string_view canonical_genesis_hash;  // 64 lowercase hex digits
  // Base58 key of the genesis account whose stored balance start-up reports.
  std::string_view check_account;
  std::string_view genesis_config_json;     // genesis.json as shipped
  std::string_view genesis_accounts_json;   // genesis_accounts.json as shipped
  std::span<const StakeTableEntry> stake_table;
  // Base58 public keys of the development key files shipped with every built-in network.
  std::span<const std::string_view> development_keys;
  // The EVM chain id (CHAINID and the replay check of raw EVM transactions).
  std::uint64_t evm_chain_id = 0;
};

// The network this program was built for.
const NetworkConstants& built_in_network();

// A network shipped in config/networks/ (this program's and the others).
struct KnownNetwork {
  std::string_view name;
  std::string_view genesis_hash;
};
std::span<const KnownNetwork> known_networks();

// The name of the shipped network whose canonical genesis hash is `genesis_hash`, else
// "an unknown network".
std::string_view network_name_of_genesis(std::string_view genesis_hash);

// The 32-byte cluster identifier shared by every node of the network.
std::array<std::uint8_t, kClusterIdLen> cluster_identifier();
// Its lowercase hexadecimal form (64 digits).
std::string cluster_identifier_hex();

// The network's EVM chain id. It is a network constant: a VELTA_EVM_CHAIN_ID with another
// value is ignored with a one-time warning.
std::uint64_t evm_chain_id();

// True when `pubkey_base58` is the public key of one of the publicly known development key
// files shipped in config/networks/.
bool is_development_key(std::string_view pubkey_base58);

}  // namespace velta::netparams
