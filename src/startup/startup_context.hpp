#pragma once
// The values that flow from start-up stage to stage, owned by the main body for its run.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "crypto/keypair_file.hpp"
#include "genesis/genesis.hpp"
#include "node/assembly/node.hpp"
#include "node/config.hpp"
#include "runtime/broadcast.hpp"
#include "util/bytes.hpp"

namespace velta::network {
class GossipUdpSocket;
class PeerManager;
struct EarlyStop;
struct PeerDiscoveryPass;
struct QuicTransport;
namespace quic {
class Endpoint;
}
}  // namespace velta::network
namespace velta::storage {
struct OpenedDatabase;
}
namespace velta::sync {
class SlotManager;
}
namespace velta::poh {
class PohService;
}
namespace velta::validator {
class ValidatorSetManager;
}

namespace velta::startup {

class StoppableTask;

struct StartupContext {
  std::optional<std::string> config_path;
  node::NodeConfig node_config;  // changed in place until config_shared is taken
  std::string local_genesis_hash;
  std::uint64_t per_account_limit = 0;
  std::shared_ptr<const crypto::KeyPair> node_keypair;
  std::string node_id;  // base58 of node_keypair's public key
  std::string database_path;
  std::shared_ptr<StoppableTask> early_http;  // the early HTTP server until the swap
  std::shared_ptr<storage::OpenedDatabase> database;
  bool fresh_init = false;
  std::shared_ptr<network::GossipUdpSocket> gossip_socket;
  std::shared_ptr<blockchain::ChainLock> chain_state;
  bool tx_processor_enabled = false;
  std::shared_ptr<const node::NodeConfig> config_shared;
  std::shared_ptr<network::PeerManager> peer_manager;
  bool validator_runtime = false;
  std::shared_ptr<sync::SlotManager> slot_manager;
  std::optional<genesis::GenesisManifest> genesis_manifest;
  std::shared_ptr<poh::PohService> poh_service;
  std::optional<node::Node> node;
  std::uint16_t gossip_udp_port = 0;
  std::string advertised_address;  // advertised IP and UDP port, "{ip}:{port}"
  std::string advertised_ip;
  std::uint16_t advertised_udp_port = 0;
  std::uint16_t advertised_quic_port = 0;
  std::string bind_ip;            // VELTA_NET_BIND_IP, else "0.0.0.0"
  std::string quic_bind_address;  // "{bind_ip}:{QUIC port}"
  std::string tls_cert_path;
  std::string tls_key_path;
  std::optional<Hash32> tls_cert_fingerprint;  // SHA-256 of the first certificate of tls_cert_path
  std::shared_ptr<network::quic::Endpoint> quic_endpoint;  // null without a QUIC listener
  std::shared_ptr<network::QuicTransport> quic_transport;  // null without a QUIC listener
  // The pass the periodic peer discovery runs (run_discovery_pass); null without a listener.
  std::shared_ptr<const network::PeerDiscoveryPass> peer_discovery_pass;
  std::shared_ptr<validator::ValidatorSetManager> validator_set_manager;
};

}  // namespace velta::startup
